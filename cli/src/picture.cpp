/*
 * Aligns text by its measured width, picks round tick steps, and encodes a finished surface in
 * memory before any of it reaches publish_file.
 */
#include "picture.h"

#include <strings.h>

#include <cmath>
#include <vector>

#include "exposure_file.h"
#include "usage_error.h"

namespace cli {
namespace {

cairo_status_t append_bytes(void *closure, const unsigned char *data, unsigned int length)
{
    auto *bytes = static_cast<std::vector<unsigned char> *>(closure);
    bytes->insert(bytes->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

void text_at(cairo_t *cr, double x, double y, const std::string &text, double align)
{
    cairo_text_extents_t ext;
    // The extents follow the context's current font, so callers set face and size first.
    cairo().text_extents(cr, text.c_str(), &ext);
    cairo().move_to(cr, x - align * ext.width, y);
    cairo().show_text(cr, text.c_str());
}

double nice_step(double span)
{
    // A span of 10 gives raw 1.67 and unit 1, hence 2; a span of 42 gives raw 7, above 5, hence
    // 10. The span must be above zero.
    const double raw = span / 6.0, unit = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * unit) return m * unit;
    return 10.0 * unit;
}

void publish_png(cairo_surface_t *surface, const std::string &png_path, bool overwrite)
{
    std::vector<unsigned char> png;
    const cairo_status_t written = cairo().surface_write_to_png_stream(surface, append_bytes, &png);
    // Released before the status is looked at, so the throw below cannot leak it.
    cairo().surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS)
        throw FileError(png_path, std::string("cannot form the PNG: ") + cairo().status_to_string(written));
    publish_file(png_path, png, overwrite);
}

void check_png_name(const std::string &option, const std::string &path)
{
    // Five characters at least, so a bare ".png" is refused; ".PNG" passes.
    if (path.size() < 5 || strcasecmp(path.c_str() + path.size() - 4, ".png") != 0)
        throw UsageError(option + ": '" + path + "' does not end in .png; pictures are written as PNG only");
}

}  // namespace cli
