// The optimal method's kernels for AVX-512 F, called only where the
// processor has it.
#define CRIDCALC_OPTIMAL_KERNEL widest_optimal_kernel
#define CRIDCALC_OPTIMAL_REGISTER 64
#include "optimal_kernel_impl.h"
