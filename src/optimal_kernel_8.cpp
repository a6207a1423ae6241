// The optimal method's kernels for the 8-lane row segments' instruction
// set (AVX2, without FMA).
#define CRIDCALC_OPTIMAL_TARGET_LANES 8
#include "optimal_kernel_impl.h"
