// The screen of a compressed image HDU (a binary table with ZIMAGE = T):
// the cards CFITSIO divides by, allocates from or indexes with when it
// reads the image's header, checked before CFITSIO moves to any HDU. The
// tiles are never decoded in this process (decoded_images.h).
#ifndef CRIDCALC_FILES_COMPRESSED_IMAGE_SCREEN_H
#define CRIDCALC_FILES_COMPRESSED_IMAGE_SCREEN_H

#include "header_screen.h"

namespace files {

// The image's Z cards and compression parameters. Throws FileError.
void screen_compression_cards(InputBytes &bytes, const ScreenedHdu &h);

}  // namespace files

#endif
