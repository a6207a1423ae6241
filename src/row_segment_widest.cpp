// Row segments of 16 lanes, compiled for AVX-512 (F, DQ, BW and VL) and
// called only where the processor has it. -ffp-contract=off keeps the FMA
// that these instruction sets include out of the arithmetic.
#define CRIDCALC_SEGMENT_LANES 16
#include "row_segment_impl.h"

namespace cridcalc {

SegmentPath widest_segment_path() { return {kLanes, fit_row_segments, finish_pool}; }

}  // namespace cridcalc
