// Row segments of 16 lanes, compiled for AVX-512 (without FMA: these
// options add no fused multiply-add) and called only where the processor
// has it.
#define CRIDCALC_SEGMENT_LANES 16
#include "row_segment_impl.h"

namespace cridcalc {

SegmentPath widest_segment_path() { return {kLanes, fit_row_segment}; }

}  // namespace cridcalc
