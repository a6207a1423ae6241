// Row segments of 8 lanes, compiled for AVX2 (without FMA: -mavx2 alone
// adds no fused multiply-add).
#define CRIDCALC_SEGMENT_LANES 8
#include "row_segment_impl.h"
