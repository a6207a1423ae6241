// The optimal method's kernels for the 4-lane row segments' instruction
// set (the baseline's vectors).
#define CRIDCALC_OPTIMAL_TARGET_LANES 4
#include "optimal_kernel_impl.h"
