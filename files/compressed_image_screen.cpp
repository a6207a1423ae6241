#include "compressed_image_screen.h"

#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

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
    // decodes a compressed image.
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
        parameters(method);
        if (h_.has("ZDITHER0")) {
            const long long seed = whole("ZDITHER0");
            if (seed < 1 || seed > 10000) unsound("has ZDITHER0 outside 1 to 10000");
        }
    }

    // CFITSIO allocates each tile's compressed bytes from the descriptors
    // in the table's rows: every one must lie within the heap.
    void tiles() const
    {
        const long long fields = whole("TFIELDS"), row_bytes = whole("NAXIS1"), rows = whole("NAXIS2");
        const std::string method = h_.text("ZCMPTYPE").value_or("");
        std::vector<Column> columns;
        long long width = 0;
        for (long long n = 1; n <= fields; ++n) {
            columns.push_back(column(static_cast<int>(n)));
            const std::string name = h_.text("TTYPE" + std::to_string(n)).value_or("");
            columns.back().gzip = name == "GZIP_COMPRESSED_DATA" ||
                                  (name == "COMPRESSED_DATA" && (method == "GZIP_1" || method == "GZIP_2"));
            width += columns.back().width;
        }
        if (width != row_bytes) unsound("has columns that do not fill NAXIS1");
        const long long table = row_bytes * rows;
        const long long heap_start = h_.has("THEAP") ? whole("THEAP") : table;
        const long long heap = table + whole("PCOUNT") - heap_start;
        std::vector<unsigned char> row(static_cast<size_t>(row_bytes));
        for (long long r = 0; r < rows; ++r) {
            if (!bytes_.read(h_.data + r * row_bytes, row.data(), row.size())) truncated("has rows cut short");
            long long at = 0;
            for (const Column &c : columns) {
                if (c.heap_element) {
                    const auto [offset, bytes] = descriptor(row.data() + at, c, heap);
                    if (c.gzip) gzip_tile(h_.data + heap_start + offset, bytes, tile_bytes());
                }
                at += c.width;
            }
        }
    }

private:
    // ZNAMEi/ZVALi: the compression's parameters.
    void parameters(const std::string &method) const
    {
        for (int i = 1; i <= 999; ++i) {
            const std::string n = std::to_string(i);
            if (!h_.has("ZNAME" + n)) {
                if (h_.has("ZVAL" + n)) unsound("has ZVAL" + n + " without ZNAME" + n);
                continue;
            }
            const std::string name = h_.text("ZNAME" + n).value_or("");
            const auto value = h_.numeric("ZVAL" + n);
            if (!value || !std::isfinite(*value)) unsound("has a ZVAL" + n + " that is no number");
            const double v = *value;
            const bool rice = method == "RICE_1" || method == "RICE_ONE";
            if (rice && name == "BLOCKSIZE" && v != 16 && v != 32) unsound("has a Rice BLOCKSIZE other than 16 or 32");
            if (rice && name == "BYTEPIX" && v != 1 && v != 2 && v != 4 && v != 8)
                unsound("has a Rice BYTEPIX other than 1, 2, 4 or 8");
            if (method == "HCOMPRESS_1" && name == "SCALE" && v < 0) unsound("has a negative HCOMPRESS SCALE");
            if (method == "HCOMPRESS_1" && name == "SMOOTH" && v != 0 && v != 1)
                unsound("has an HCOMPRESS SMOOTH other than 0 or 1");
        }
    }

    // A column of a binary table: its bytes in a row and, for an array in
    // the heap (TFORM rPt or rQt), the size of the array's elements.
    struct Column {
        long long width = 0;
        int heap_element = 0;  // 0: not a heap array
        bool wide = false;     // Q: 64-bit descriptors
        bool gzip = false;     // its arrays are gzip streams of one tile each
    };

    static int element_bytes(char type)
    {
        switch (type) {
        case 'L': case 'B': case 'A': case 'X': return 1;
        case 'I': return 2;
        case 'J': case 'E': return 4;
        case 'K': case 'D': case 'C': return 8;
        case 'M': return 16;
        default: return 0;
        }
    }

    Column column(int n) const
    {
        const std::string form = h_.text("TFORM" + std::to_string(n)).value_or("");
        size_t at = 0;
        long long repeat = 0;
        while (at < form.size() && std::isdigit(static_cast<unsigned char>(form[at])) && repeat < (1LL << 40))
            repeat = repeat * 10 + (form[at++] - '0');
        if (at == 0) repeat = 1;
        const char type = at < form.size() ? form[at] : '?';
        Column c;
        if (type == 'P' || type == 'Q') {
            c.wide = type == 'Q';
            c.heap_element = at + 1 < form.size() ? element_bytes(form[at + 1]) : 0;
            if (repeat > 1 || c.heap_element == 0) unsound("has a TFORM" + std::to_string(n) + " that CFITSIO cannot read");
            c.width = repeat * (c.wide ? 16 : 8);
            return c;
        }
        const int bytes = element_bytes(type);
        if (bytes == 0) unsound("has a TFORM" + std::to_string(n) + " that CFITSIO cannot read");
        c.width = type == 'X' ? (repeat + 7) / 8 : repeat * bytes;
        return c;
    }

    // The bytes of a tile of pixels, unpacked.
    long long tile_bytes() const
    {
        long long pixels = 1;
        const long long znaxis = whole("ZNAXIS");
        for (long long a = 1; a <= znaxis; ++a) {
            const std::string n = std::to_string(a);
            pixels *= h_.has("ZTILE" + n) ? whole("ZTILE" + n) : (a == 1 ? whole("ZNAXIS1") : 1);
        }
        return pixels * (std::llabs(whole("ZBITPIX")) / 8);
    }

    // CFITSIO unpacks a gzip tile into memory it grows for as long as the
    // stream goes on, and while zlib makes no progress: a tile must be a
    // whole gzip stream that unpacks to no more than the bytes of a tile.
    void gzip_tile(int64_t at, long long bytes, long long most) const
    {
        std::vector<unsigned char> packed(static_cast<size_t>(bytes)), out(1 << 16);
        if (bytes == 0) return;
        if (!bytes_.read(at, packed.data(), packed.size())) truncated("has a compressed tile cut short");
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::bad_alloc();
        z.next_in = packed.data();
        z.avail_in = static_cast<uInt>(packed.size());
        int status = Z_OK;
        while (status == Z_OK && static_cast<long long>(z.total_out) <= most) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            status = inflate(&z, Z_NO_FLUSH);
        }
        const long long unpacked = static_cast<long long>(z.total_out);
        inflateEnd(&z);
        if (unpacked > most) unsound("has a compressed tile that unpacks beyond a tile's size");
        if (status != Z_STREAM_END) unsound("has a compressed tile that is no whole gzip stream");
    }

    // A heap array's place: its offset in the heap and its bytes.
    std::pair<long long, long long> descriptor(const unsigned char *d, const Column &c, long long heap) const
    {
        const auto big_endian = [d](int from, int bytes) {
            unsigned long long v = 0;
            for (int i = 0; i < bytes; ++i) v = v << 8 | d[from + i];
            return bytes == 4 ? static_cast<long long>(static_cast<int32_t>(v)) : static_cast<long long>(v);
        };
        const int half = c.wide ? 8 : 4;
        const long long count = big_endian(0, half), offset = big_endian(half, half);
        long long end = 0;
        if (count < 0 || offset < 0 || __builtin_mul_overflow(count, c.heap_element, &end) ||
            __builtin_add_overflow(end, offset, &end) || end > heap)
            unsound("has a compressed tile outside its heap");
        return {offset, end - offset};
    }

    [[noreturn]] void unsound(const std::string &why) const { refuse_unsound(bytes_, h_.number, why); }
    [[noreturn]] void truncated(const std::string &why) const { refuse_truncated(bytes_, h_.number, why); }
    long long whole(const std::string &key) const { return whole_value(bytes_, h_, key); }

    InputBytes &bytes_;
    const ScreenedHdu &h_;
};

}  // namespace

void screen_compression_cards(InputBytes &bytes, const ScreenedHdu &h) { CompressedScreen(bytes, h).cards(); }
void screen_compressed_tiles(InputBytes &bytes, const ScreenedHdu &h) { CompressedScreen(bytes, h).tiles(); }

}  // namespace files
