// The cairo functions the tool's pictures use, from libcairo loaded when
// the first picture is drawn. Linked at start, cairo and the libraries it
// brings (pixman, freetype, fontconfig, png, X11) would cost every run of
// the tool about 2.5 ms of loading, and only quicklook and inspect --plot
// draw.
#ifndef CRIDCALC_CLI_CAIRO_API_H
#define CRIDCALC_CLI_CAIRO_API_H

#include <cairo.h>

namespace cli {

#define CRIDCALC_CAIRO_FUNCTIONS(F)                                                                            \
    F(arc) F(close_path) F(create) F(destroy) F(fill) F(image_surface_create) F(line_to) F(move_to) F(paint)   \
    F(rectangle) F(restore) F(rotate) F(save) F(select_font_face) F(set_antialias) F(set_font_size)            \
    F(set_line_width) F(set_source_rgb) F(show_text) F(status_to_string) F(stroke) F(surface_destroy)          \
    F(surface_write_to_png_stream) F(text_extents) F(translate)

// cairo().name is cairo_name.
struct CairoApi {
#define CRIDCALC_CAIRO_POINTER(name) decltype(&::cairo_##name) name;
    CRIDCALC_CAIRO_FUNCTIONS(CRIDCALC_CAIRO_POINTER)
#undef CRIDCALC_CAIRO_POINTER
};

// Loads libcairo on the first call; throws std::runtime_error, which names
// the library, where it cannot be loaded.
const CairoApi &cairo();

}  // namespace cli

#endif
