// The optimal method's kernels for the 16-lane row segments' instruction
// set (AVX-512).
#define CRIDCALC_OPTIMAL_TARGET_LANES 16
#include "optimal_kernel_impl.h"
