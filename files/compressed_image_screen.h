// The screen of a compressed image HDU (a binary table with ZIMAGE = T):
// the cards CFITSIO divides by, allocates from or indexes with when it
// decodes the image, and each tile's bytes in the heap, checked before
// CFITSIO moves to any HDU.
#ifndef CRIDCALC_FILES_COMPRESSED_IMAGE_SCREEN_H
#define CRIDCALC_FILES_COMPRESSED_IMAGE_SCREEN_H

#include "header_screen.h"

namespace files {

// The image's Z cards and compression parameters. Throws FileError.
void screen_compression_cards(InputBytes &bytes, const ScreenedHdu &h);

// Its tiles, once its data are known to lie within the file: every
// descriptor within the heap, and every gzip tile one whole stream that
// unpacks to no more than a tile. Throws FileError.
void screen_compressed_tiles(InputBytes &bytes, const ScreenedHdu &h);

}  // namespace files

#endif
