// Row segments of 16 lanes, compiled for AVX-512 (F, DQ, BW and VL).
// -ffp-contract=off keeps the FMA that these instruction sets include out
// of the arithmetic.
#define CRIDCALC_SEGMENT_LANES 16
#include "row_segment_impl.h"
