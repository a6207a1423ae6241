// The straightforward multi-sample driver: the library's call frame with
// the pixels visited column by column, each gathered and fitted on its own
// by the per-pixel path. The yardstick for the benchmark and the reference
// for the differential test; never part of the library.
#ifndef CRIDCALC_REFERENCE_DRIVER_H
#define CRIDCALC_REFERENCE_DRIVER_H

#include "cridcalc/records.h"

int32_t reference_mcrid(ExposureInfo *info, GroupStack *stack, ImageGroup *out);

#endif
