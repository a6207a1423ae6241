// The optimal method's kernels for AVX2 (-mavx2 alone adds no fused
// multiply-add), called only where the processor has it.
#define CRIDCALC_OPTIMAL_KERNEL wide_optimal_kernel
#define CRIDCALC_OPTIMAL_REGISTER 32
#include "optimal_kernel_impl.h"
