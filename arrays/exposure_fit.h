// cridcalc_fit_arrays's work: the exposure cut into blocks of pixels that
// the workers take one after another, each fitted where the caller's
// arrays lie.
#ifndef CRIDCALC_ARRAYS_EXPOSURE_FIT_H
#define CRIDCALC_ARRAYS_EXPOSURE_FIT_H

#include "cridcalc/arrays.h"
#include "checks.h"
#include "step.h"

namespace arrays {

// Runs the step on checked arrays with up to `threads` threads (0: the
// default). Returns the status; only CRIDCALC_ARRAYS_E_NO_MEMORY can fail,
// before anything is written.
int32_t fit_exposure(const cridcalc_shape &shape, const cridcalc_inputs &in, const cridcalc_outputs &out,
                     const ExtraPlanes &extra, const Step &step, int32_t threads, cridcalc_outcome *outcome);

}  // namespace arrays

#endif
