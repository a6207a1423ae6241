/*
 * Passes the library's multi-sample frame a visitor that finishes each column from top to bottom
 * before the next, reusing one scratch ramp for all pixels.
 */
#include "reference_driver.h"

#include "mcrid.h"

namespace {

void visit_column_by_column(const cridcalc::Settings &s, const cridcalc::BlockView &v,
                            cridcalc::DriverScratch &scratch)
{
    for (int c = 0; c < v.cols; ++c) {
        for (int r = 0; r < v.rows; ++r) cridcalc::process_pixel(s, v, r, c, scratch.ramp);
    }
}

}  // namespace

int32_t reference_mcrid(ExposureInfo *info, GroupStack *stack, ImageGroup *out)
{
    return cridcalc::run_multi_sample(info, stack, out, visit_column_by_column);
}
