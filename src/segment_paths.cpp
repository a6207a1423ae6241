// The choice among the row-segment paths of segment_targets.def: those
// built for this processor family, kept where the processor runs them.
// Compiled for the baseline instruction set, like its callers.
#include "row_segment.h"

namespace cridcalc {

// Expands its arguments where the build makes the paths of these processors.
#define CRIDCALC_BUILT_any(...) __VA_ARGS__
#if defined(__x86_64__)
#define CRIDCALC_BUILT_x86_64(...) __VA_ARGS__
#else
#define CRIDCALC_BUILT_x86_64(...)
#endif

// Whether the processor reports every instruction set listed (up to four).
#define CRIDCALC_HAS(set) __builtin_cpu_supports(#set)
#define CRIDCALC_HAS_1(a) CRIDCALC_HAS(a)
#define CRIDCALC_HAS_2(a, b) CRIDCALC_HAS(a) && CRIDCALC_HAS(b)
#define CRIDCALC_HAS_3(a, b, c) CRIDCALC_HAS_2(a, b) && CRIDCALC_HAS(c)
#define CRIDCALC_HAS_4(a, b, c, d) CRIDCALC_HAS_3(a, b, c) && CRIDCALC_HAS(d)
#define CRIDCALC_PICK(a, b, c, d, name, ...) name
#define CRIDCALC_HAS_ALL(...) \
    CRIDCALC_PICK(__VA_ARGS__, CRIDCALC_HAS_4, CRIDCALC_HAS_3, CRIDCALC_HAS_2, CRIDCALC_HAS_1, )(__VA_ARGS__)
#define CRIDCALC_RUNS_any(...) true
#define CRIDCALC_RUNS_x86_64(...) (__builtin_cpu_init(), CRIDCALC_HAS_ALL(__VA_ARGS__))

SegmentPaths runnable_segment_paths()
{
    SegmentPaths paths{};
#define CRIDCALC_SEGMENT_TARGET(lanes, processors, ...)                        \
    CRIDCALC_BUILT_##processors(if (CRIDCALC_RUNS_##processors(__VA_ARGS__)) \
                                    paths.path[paths.count++] = segment_path<lanes>();)
#include "segment_targets.def"
#undef CRIDCALC_SEGMENT_TARGET
    return paths;
}

SegmentPath best_segment_path()
{
    const SegmentPaths paths = runnable_segment_paths();
    return paths.path[paths.count - 1];
}

}  // namespace cridcalc
