// The optimal method's kernels on the baseline's vectors (SSE2 on x86-64).
#define CRIDCALC_OPTIMAL_KERNEL narrow_optimal_kernel
#define CRIDCALC_OPTIMAL_REGISTER 16
#include "optimal_kernel_impl.h"
