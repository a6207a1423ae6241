// Row segments of 4 lanes, the width of the x86-64 baseline's registers
// (and of the vector registers of other 64-bit processors).
#define CRIDCALC_SEGMENT_LANES 4
#include "row_segment_impl.h"
