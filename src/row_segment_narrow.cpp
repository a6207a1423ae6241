// Row segments of 4 lanes, the width of the x86-64 baseline's registers
// (and of the vector registers of other 64-bit processors).
#define CRIDCALC_SEGMENT_LANES 4
#include "row_segment_impl.h"

namespace cridcalc {

SegmentPath narrow_segment_path() { return {kLanes, fit_row_segments, finish_pool}; }

SegmentPath best_segment_path()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? wide_segment_path() : narrow_segment_path();
#else
    return narrow_segment_path();
#endif
}

}  // namespace cridcalc
