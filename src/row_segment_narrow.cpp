// Row segments of 4 lanes, the width of the x86-64 baseline's registers
// (and of the vector registers of other 64-bit processors).
#define CRIDCALC_SEGMENT_LANES 4
#include "row_segment_impl.h"

namespace cridcalc {

SegmentPath narrow_segment_path() { return {kLanes, fit_row_segments, finish_pool}; }

SegmentPaths runnable_segment_paths()
{
    SegmentPaths paths{{narrow_segment_path()}, 1};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) paths.path[paths.count++] = wide_segment_path();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        paths.path[paths.count++] = widest_segment_path();
#endif
    return paths;
}

SegmentPath best_segment_path()
{
    const SegmentPaths paths = runnable_segment_paths();
    return paths.path[paths.count - 1];
}

}  // namespace cridcalc
