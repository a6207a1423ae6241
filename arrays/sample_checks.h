// The samples that have no meaning, refused before they are fitted: a time
// that is not finite or not after the read before it, a negative err.
#ifndef CRIDCALC_ARRAYS_SAMPLE_CHECKS_H
#define CRIDCALC_ARRAYS_SAMPLE_CHECKS_H

#include <cstdint>

#include "block_view.h"
#include "cridcalc/arrays.h"

namespace arrays {

// Whether every sample of the block has a meaning: the check that the
// workers make on each block just before they fit it, while its samples
// are in cache, so that it costs no pass over memory of its own.
bool block_meaningful(const cridcalc::BlockView &v, int reads);

// Refuses (CRIDCALC_ARRAYS_E_INPUT) the first pixel, in row-major order, of
// rows x cols planes of `reads` reads whose time or err has no meaning,
// naming it in the exposure as at (row0 + r, col0 + c). A time with no row
// and column strides is one time column for every pixel, checked once. On
// up to `threads` threads (0: the default count).
int32_t check_samples(const cridcalc_array3 &time, const cridcalc_array3 &err, int64_t reads, int64_t rows,
                      int64_t cols, int64_t row0, int64_t col0, int32_t threads, cridcalc_outcome *outcome);

}  // namespace arrays

#endif
