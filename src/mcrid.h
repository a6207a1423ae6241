// The library's multi-sample call over its records: the refusals, the
// settings report through the host, then one visit of the core over the
// records' pixels.
#ifndef CRIDCALC_MCRID_H
#define CRIDCALC_MCRID_H

#include <cstdint>

#include "block_fit.h"
#include "cridcalc/records.h"

namespace cridcalc {

// The records' planes as the core's block: read m is group samples-1-m.
BlockView records_view(GroupStack *stack, ImageGroup *out, int samples, int rows, int cols);

// The whole multi-sample call with the given visiting order: refusals,
// default threshold, settings report, the visit, status.
int32_t run_multi_sample(ExposureInfo *info, GroupStack *stack, ImageGroup *out, BlockVisit visit);

}  // namespace cridcalc

#endif
