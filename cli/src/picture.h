// What the tool's pictures share: text placed on a cairo surface and the
// surface written as a PNG file, atomically like every output.
#ifndef CRIDCALC_CLI_PICTURE_H
#define CRIDCALC_CLI_PICTURE_H

#include "cairo_api.h"

#include <string>

namespace cli {

// Draws text with its baseline at y; align 0 puts its left end at x, 0.5
// its middle, 1 its right end.
void text_at(cairo_t *cr, double x, double y, const std::string &text, double align = 0.0);

// A step between axis ticks of 1, 2 or 5 times a power of ten that cuts
// the span into about six.
double nice_step(double span);

// Writes the surface to png_path (see publish_file) and destroys it, also
// when it throws FileError.
void publish_png(cairo_surface_t *surface, const std::string &png_path, bool overwrite);

// Refuses, as a usage error, a picture name that does not end in .png.
void check_png_name(const std::string &option, const std::string &path);

}  // namespace cli

#endif
