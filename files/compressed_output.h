// Results written tile-compressed: the plain file, complete, is rewritten
// HDU by HDU into the output, the chosen image HDUs compressed by CFITSIO
// (lossless: GZIP_2 without quantization for floats, RICE_1 for integers,
// a tile per row), every other HDU copied byte for byte.
#ifndef CRIDCALC_FILES_COMPRESSED_OUTPUT_H
#define CRIDCALC_FILES_COMPRESSED_OUTPUT_H

#include <cstdint>
#include <functional>
#include <string>

#include "output_file.h"

namespace files {

// Writes the complete plain file held by `plain` compressed to a new
// output at plain's path and publishes it; compressed(hdu) chooses the
// HDUs, numbered from 1 (the primary HDU, never compressed). The plain
// file is left unpublished.
void publish_compressed(const AtomicOutput &plain, bool overwrite,
                        const std::function<bool(int hdu)> &compressed);

}  // namespace files

#endif
