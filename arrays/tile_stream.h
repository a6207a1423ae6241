// cridcalc_fit_tiles's work: tiles loaded into buffers of this interface by
// the caller's callback, fitted there by the workers, stored back by the
// caller's callback, strip by strip.
#ifndef CRIDCALC_ARRAYS_TILE_STREAM_H
#define CRIDCALC_ARRAYS_TILE_STREAM_H

#include "cridcalc/arrays.h"
#include "step.h"

namespace arrays {

// Runs the step on a checked shape with up to `threads` threads (0: the
// default); every callback runs on the calling thread, the report once the
// first tile is loaded. Returns the status.
int32_t stream_tiles(const cridcalc_shape &shape, const Step &step, cridcalc_tile_fn load, cridcalc_tile_fn store,
                     void *tile_user, int32_t threads, cridcalc_message_fn messages, void *user,
                     cridcalc_outcome *outcome);

}  // namespace arrays

#endif
