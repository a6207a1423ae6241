// Reading an exposure's planes in strips of rows: straight from the opened
// file where the plane is stored plainly, through CFITSIO otherwise.
#ifndef CRIDCALC_FILES_PLANE_READER_H
#define CRIDCALC_FILES_PLANE_READER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layout.h"

namespace files {

// Reads rows [row0, row0 + rows), every column, of the plane `at` (16-bit
// words when `flags`, float32 otherwise) into dest, whose rows lie
// row_stride bytes apart. The stored bits arrive unchanged, NaNs included,
// wherever no conversion is needed. `staging` is scratch space kept between
// calls.
void read_plane_rows(const InputFits &in, const ExposureLayout &layout, const PlaneAt &at, bool flags, int64_t row0,
                     int64_t rows, void *dest, ptrdiff_t row_stride, std::vector<unsigned char> &staging);

// The same for read k's plane (k in time order); TIME of one value per
// read comes from the layout. With before_step, DQ comes without the
// step's own marks (CRIDCALC_FILE_STEP_MARKS).
void read_rows(const InputFits &in, const ExposureLayout &layout, ReadPlane plane, int64_t k, int64_t row0,
               int64_t rows, void *dest, ptrdiff_t row_stride, std::vector<unsigned char> &staging,
               bool before_step = false);

// Whether read_rows reads that plane without CFITSIO (stored plainly, or
// times from a vector or table): such reads may run on several threads at
// once, while the file's CFITSIO handle serves one thread at a time.
bool read_needs_no_cfitsio(const ExposureLayout &layout, ReadPlane plane, int64_t k);

}  // namespace files

#endif
