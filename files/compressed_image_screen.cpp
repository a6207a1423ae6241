#include "compressed_image_screen.h"

#include <cmath>

namespace files {
namespace {

// The most pixels a compressed tile may hold: CFITSIO allocates a tile's
// pixels, as doubles, for every tile it decodes.
constexpr long long MOST_TILE_PIXELS = 1LL << 24;
// The most axes CFITSIO decodes in a compressed image.
constexpr long long MOST_COMPRESSED_AXES = 6;

class CompressedScreen {
public:
    CompressedScreen(InputBytes &bytes, const ScreenedHdu &h) : bytes_(bytes), h_(h) {}

    // The cards CFITSIO divides by, allocates from or indexes with when it
    // reads a compressed image's header.
    void cards() const
    {
        const long long zbitpix = whole("ZBITPIX"), znaxis = whole("ZNAXIS");
        if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32 && zbitpix != 64 && zbitpix != -32 && zbitpix != -64)
            unsound("has no valid ZBITPIX");
        if (znaxis < 1 || znaxis > MOST_COMPRESSED_AXES) unsound("has ZNAXIS out of range");
        long long tile_count = 1, tile_pixels = 1;
        for (long long a = 1; a <= znaxis; ++a) {
            const std::string n = std::to_string(a);
            const long long size = whole("ZNAXIS" + n);
            const long long tile = h_.has("ZTILE" + n) ? whole("ZTILE" + n) : (a == 1 ? size : 1);
            if (size < 1 || size > (1LL << 31)) unsound("has ZNAXIS" + n + " out of range");
            if (tile < 1 || tile > size) unsound("has ZTILE" + n + " outside 1 to ZNAXIS" + n);
            tile_pixels *= tile;
            if (tile_pixels > MOST_TILE_PIXELS) unsound("has tiles of more than 2^24 pixels");
            if (__builtin_mul_overflow(tile_count, (size + tile - 1) / tile, &tile_count)) unsound("has too many tiles");
        }
        if (tile_count != whole("NAXIS2")) unsound("has NAXIS2 unequal to its number of tiles");
        const std::string method = h_.text("ZCMPTYPE").value_or("");
        static const char *methods[] = {"RICE_1", "RICE_ONE", "GZIP_1", "GZIP_2", "PLIO_1", "HCOMPRESS_1", "NOCOMPRESS"};
        bool known = false;
        for (const char *m : methods) known = known || method == m;
        if (!known) unsound("has no known ZCMPTYPE");
        parameters();
    }

private:
    // ZNAMEi/ZVALi: the compression's parameters, numbers or logical
    // values (HCOMPRESS's SMOOTH may be written T). Their values are the
    // decoder's to judge, in its own process.
    void parameters() const
    {
        for (int i = 1; i <= 999; ++i) {
            const std::string n = std::to_string(i);
            if (!h_.has("ZNAME" + n)) {
                if (h_.has("ZVAL" + n)) unsound("has ZVAL" + n + " without ZNAME" + n);
                continue;
            }
            const auto value = h_.numeric("ZVAL" + n);
            const std::string text = h_.text("ZVAL" + n).value_or("");
            if (text != "T" && text != "F" && (!value || !std::isfinite(*value)))
                unsound("has a ZVAL" + n + " that is no number");
        }
    }

    [[noreturn]] void unsound(const std::string &why) const { refuse_unsound(bytes_, h_.number, why); }
    long long whole(const std::string &key) const { return whole_value(bytes_, h_, key); }

    InputBytes &bytes_;
    const ScreenedHdu &h_;
};

}  // namespace

void screen_compression_cards(InputBytes &bytes, const ScreenedHdu &h) { CompressedScreen(bytes, h).cards(); }

}  // namespace files
