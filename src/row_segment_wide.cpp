// Row segments of 8 lanes, compiled for AVX2 (without FMA: -mavx2 alone
// adds no fused multiply-add) and called only where the processor has it.
#define CRIDCALC_SEGMENT_LANES 8
#include "row_segment_impl.h"

namespace cridcalc {

SegmentPath wide_segment_path() { return {kLanes, fit_row_segments, finish_pool}; }

}  // namespace cridcalc
