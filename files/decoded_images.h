// Tile-compressed images decoded outside the process. CFITSIO's decoders
// meet hostile tiles in a helper process (cridcalc-unpack) under limits of
// memory, CPU time and output size; it writes the images, decoded, as a
// plain FITS file into a memory file, which the layer then screens and
// reads like any plain input. A helper that crashes, hits a limit or writes
// what was not asked for is a refusal naming the image, never a crash here.
#ifndef CRIDCALC_FILES_DECODED_IMAGES_H
#define CRIDCALC_FILES_DECODED_IMAGES_H

#include <memory>
#include <string>
#include <vector>

#include "input_fits.h"

namespace files {

// A compressed image to decode: its screened HDU and its name in refusals
// ("SCI,3").
struct CompressedImage {
    const ScreenedHdu *hdu;
    std::string label;
};

// The decoded copies of compressed images: plain FITS files, each holding
// some of the images (HDU 1 an empty primary), and where each image is.
struct DecodedImages {
    struct Place {
        const InputFits *file;
        const ScreenedHdu *hdu;
    };
    std::vector<std::unique_ptr<InputFits>> files;
    std::vector<Place> places;  // of the images in the order asked for
};

// Decodes the images with a few runs of the helper side by side, each image
// checked to have the bit depth and axes its compressed header declares.
// Throws FileError naming the input and the image that could not be
// decoded.
std::shared_ptr<const DecodedImages> decode_images(const InputFits &in, const std::vector<CompressedImage> &images);

// Where the helper is: CRIDCALC_UNPACK when set, otherwise beside the file
// layer's library (the installed libexec folder, or the same folder as in
// the build tree and in a wheel). Empty when there is none.
std::string decoder_path();

}  // namespace files

#endif
