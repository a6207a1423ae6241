#include "header_screen.h"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "file_error.h"

namespace files {
namespace {

constexpr int64_t BLOCK = 2880;
constexpr int CARD = 80;
// The most pixels a compressed tile may hold: CFITSIO allocates a tile's
// pixels, as doubles, for every tile it decodes.
constexpr long long MOST_TILE_PIXELS = 1LL << 24;
// The most axes CFITSIO decodes in a compressed image.
constexpr long long MOST_COMPRESSED_AXES = 6;

std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == ' ') text.pop_back();
    size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    return text.substr(start);
}

// The value of a card with a value indicator: a string without its quotes
// (doubled quotes made single), or the text before any comment.
std::string card_value(const char *card)
{
    const std::string field(card + 10, CARD - 10);
    const size_t start = field.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    if (field[start] != '\'') return trimmed(field.substr(start, field.find('/', start) - start));
    std::string text;
    for (size_t i = start + 1; i < field.size(); ++i) {
        if (field[i] != '\'') {
            text += field[i];
            continue;
        }
        if (i + 1 < field.size() && field[i + 1] == '\'') {
            text += '\'';
            ++i;
            continue;
        }
        break;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();  // trailing blanks are not significant
    return text;
}

bool structural(const std::string &key)
{
    return key.compare(0, 5, "NAXIS") == 0 || key == "BITPIX" || key == "PCOUNT" || key == "GCOUNT" ||
           key == "TFIELDS" || key == "THEAP";
}

std::optional<long long> whole_number(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
    return v;
}

// Keywords that say how data are stored, which CFITSIO or the layer read.
bool interpreted(const std::string &key)
{
    static const char *names[] = {"XTENSION", "EXTNAME", "EXTVER", "BSCALE", "BZERO", "BLANK"};
    for (const char *n : names)
        if (key == n) return true;
    return structural(key) || (!key.empty() && (key[0] == 'Z' || key[0] == 'T'));
}

HduKind kind_named(const std::string &xtension)
{
    if (xtension == "IMAGE") return HduKind::image;
    if (xtension == "BINTABLE" || xtension == "A3DTABLE") return HduKind::binary_table;
    return HduKind::other;
}

class Screen {
public:
    explicit Screen(InputBytes &bytes) : bytes_(bytes) {}

    std::vector<ScreenedHdu> run()
    {
        char first[CARD];
        if (!bytes_.read(0, first, CARD) || std::memcmp(first, "SIMPLE  =", 9) != 0 || first[29] != 'T')
            throw FileError(CRIDCALC_FILES_E_NOT_FITS, bytes_.path(),
                            "not a FITS file (it does not start with SIMPLE = T)");
        std::vector<ScreenedHdu> hdus;
        for (int64_t at = 0; hdus.empty() || extension_at(at);) {
            hdus.push_back(header(at, static_cast<int>(hdus.size()) + 1));
            at = hdus.back().end;
        }
        return hdus;
    }

private:
    bool extension_at(int64_t at)
    {
        char start[9];
        return bytes_.read(at, start, 9) && std::memcmp(start, "XTENSION=", 9) == 0;
    }

    [[noreturn]] void unsound(int hdu, const std::string &why) const
    {
        throw FileError(CRIDCALC_FILES_E_UNSOUND, bytes_.path(),
                        "not a sound FITS file: the header of HDU " + std::to_string(hdu) + " " + why);
    }
    [[noreturn]] void truncated(int hdu, const std::string &why) const
    {
        throw FileError(CRIDCALC_FILES_E_TRUNCATED, bytes_.path(), "is truncated: HDU " + std::to_string(hdu) + " " + why);
    }

    ScreenedHdu header(int64_t at, int number)
    {
        ScreenedHdu h;
        h.number = number;
        h.head = at;
        read_cards(h);
        const bool extension = number > 1;
        h.kind = extension ? kind_named(h.text("XTENSION").value_or("")) : HduKind::image;
        if (h.kind == HduKind::binary_table && h.text("ZIMAGE") == std::string("T")) h.kind = HduKind::compressed_image;
        check_structure(h, extension);
        if (h.kind == HduKind::compressed_image) check_compression(h);
        locate_data(h);
        if (h.kind == HduKind::compressed_image) check_descriptors(h);
        return h;
    }

    void read_cards(ScreenedHdu &h)
    {
        char block[BLOCK];
        for (int64_t offset = h.head;; offset += BLOCK) {
            if (!bytes_.read(offset, block, BLOCK)) {
                if (h.values.empty() && offset == h.head && h.number > 1) truncated(h.number, "has a header cut short");
                unsound(h.number, "ends before its END card (is the file truncated?)");
            }
            // A header that runs into the next one lost its END card.
            if (offset > h.head && std::memcmp(block, "XTENSION=", 9) == 0)
                unsound(h.number, "has no END card: it runs into the next HDU's header");
            for (int c = 0; c < BLOCK / CARD; ++c)
                if (card(h, block + c * CARD)) {
                    h.data = offset + BLOCK;
                    return;
                }
        }
    }

    // Takes one card; true at END.
    bool card(ScreenedHdu &h, const char *card)
    {
        for (int i = 0; i < CARD; ++i)
            if (card[i] < 32 || card[i] > 126) unsound(h.number, "holds characters that are not printable text");
        const std::string key = trimmed(std::string(card, 8));
        if (key == "END") return true;
        const bool valued = card[8] == '=' && card[9] == ' ';
        // CFITSIO reads a value only after "= " and goes on with an unset
        // count when a structure keyword has none or is given twice; a
        // keyword it interprets written "=" without the blank it may read as
        // a value of its own.
        if (!valued && card[8] == '=' && interpreted(key))
            unsound(h.number, "has a " + key + " card without a value");
        if (structural(key)) {
            if (!valued) unsound(h.number, "has a " + key + " card without a value");
            if (h.values.count(key)) unsound(h.number, "has " + key + " twice");
            if (!whole_number(card_value(card))) unsound(h.number, "has a " + key + " that is no whole number");
        }
        if (valued && !key.empty() && !h.values.count(key)) h.values[key] = card_value(card);
        return false;
    }

    long long whole(const ScreenedHdu &h, const std::string &key) const
    {
        const auto v = h.values.find(key);
        if (v == h.values.end()) unsound(h.number, "has no " + key);
        const auto n = whole_number(v->second);
        if (!n) unsound(h.number, "has a " + key + " that is no whole number");
        return *n;
    }

    void check_structure(const ScreenedHdu &h, bool extension) const
    {
        const long long bitpix = whole(h, "BITPIX"), naxis = whole(h, "NAXIS");
        if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
            unsound(h.number, "has no valid BITPIX");
        if (naxis < 0 || naxis > 999) unsound(h.number, "has NAXIS out of range");
        for (long long a = 1; a <= naxis; ++a)
            if (whole(h, "NAXIS" + std::to_string(a)) < 0) unsound(h.number, "has a negative NAXIS" + std::to_string(a));
        if (!extension) return;
        const long long pcount = whole(h, "PCOUNT"), gcount = whole(h, "GCOUNT");
        if (pcount < 0) unsound(h.number, "has a negative PCOUNT");
        if (gcount != 1) unsound(h.number, "has GCOUNT " + std::to_string(gcount) + ", not 1");
        if (h.kind == HduKind::image && pcount != 0) unsound(h.number, "has PCOUNT " + std::to_string(pcount) + " in an image");
        if (h.kind == HduKind::binary_table || h.kind == HduKind::compressed_image) {
            const long long fields = whole(h, "TFIELDS");
            if (fields < 0 || fields > 999) unsound(h.number, "has TFIELDS out of range");
            if (bitpix != 8 || naxis != 2) unsound(h.number, "is a table without BITPIX 8 and NAXIS 2");
            if (h.has("THEAP") && (whole(h, "THEAP") < table_bytes(h) || whole(h, "THEAP") > table_bytes(h) + pcount))
                unsound(h.number, "has a THEAP outside its data");
        }
    }

    long long table_bytes(const ScreenedHdu &h) const
    {
        long long bytes = 0;
        if (__builtin_mul_overflow(whole(h, "NAXIS1"), whole(h, "NAXIS2"), &bytes)) unsound(h.number, "declares too much data");
        return bytes;
    }

    // The cards CFITSIO divides by, allocates from or indexes with when it
    // decodes a compressed image.
    void check_compression(const ScreenedHdu &h) const
    {
        const long long zbitpix = whole(h, "ZBITPIX"), znaxis = whole(h, "ZNAXIS");
        if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32 && zbitpix != 64 && zbitpix != -32 && zbitpix != -64)
            unsound(h.number, "has no valid ZBITPIX");
        if (znaxis < 1 || znaxis > MOST_COMPRESSED_AXES) unsound(h.number, "has ZNAXIS out of range");
        long long tiles = 1, tile_pixels = 1;
        for (long long a = 1; a <= znaxis; ++a) {
            const std::string n = std::to_string(a);
            const long long size = whole(h, "ZNAXIS" + n);
            const long long tile = h.has("ZTILE" + n) ? whole(h, "ZTILE" + n) : (a == 1 ? size : 1);
            if (size < 1 || size > (1LL << 31)) unsound(h.number, "has ZNAXIS" + n + " out of range");
            if (tile < 1 || tile > size) unsound(h.number, "has ZTILE" + n + " outside 1 to ZNAXIS" + n);
            tile_pixels *= tile;
            if (tile_pixels > MOST_TILE_PIXELS) unsound(h.number, "has tiles of more than 2^24 pixels");
            if (__builtin_mul_overflow(tiles, (size + tile - 1) / tile, &tiles)) unsound(h.number, "has too many tiles");
        }
        if (tiles != whole(h, "NAXIS2")) unsound(h.number, "has NAXIS2 unequal to its number of tiles");
        const std::string method = h.text("ZCMPTYPE").value_or("");
        static const char *methods[] = {"RICE_1", "RICE_ONE", "GZIP_1", "GZIP_2", "PLIO_1", "HCOMPRESS_1", "NOCOMPRESS"};
        bool known = false;
        for (const char *m : methods) known = known || method == m;
        if (!known) unsound(h.number, "has no known ZCMPTYPE");
        check_parameters(h, method);
        if (h.has("ZDITHER0")) {
            const long long seed = whole(h, "ZDITHER0");
            if (seed < 1 || seed > 10000) unsound(h.number, "has ZDITHER0 outside 1 to 10000");
        }
    }

    // ZNAMEi/ZVALi: the compression's parameters.
    void check_parameters(const ScreenedHdu &h, const std::string &method) const
    {
        for (int i = 1; i <= 999; ++i) {
            const std::string n = std::to_string(i);
            if (!h.has("ZNAME" + n)) {
                if (h.has("ZVAL" + n)) unsound(h.number, "has ZVAL" + n + " without ZNAME" + n);
                continue;
            }
            const std::string name = h.text("ZNAME" + n).value_or("");
            const auto value = h.numeric("ZVAL" + n);
            if (!value || !std::isfinite(*value)) unsound(h.number, "has a ZVAL" + n + " that is no number");
            const double v = *value;
            const bool rice = method == "RICE_1" || method == "RICE_ONE";
            if (rice && name == "BLOCKSIZE" && v != 16 && v != 32) unsound(h.number, "has a Rice BLOCKSIZE other than 16 or 32");
            if (rice && name == "BYTEPIX" && v != 1 && v != 2 && v != 4 && v != 8)
                unsound(h.number, "has a Rice BYTEPIX other than 1, 2, 4 or 8");
            if (method == "HCOMPRESS_1" && name == "SCALE" && v < 0) unsound(h.number, "has a negative HCOMPRESS SCALE");
            if (method == "HCOMPRESS_1" && name == "SMOOTH" && v != 0 && v != 1)
                unsound(h.number, "has an HCOMPRESS SMOOTH other than 0 or 1");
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

    Column column(const ScreenedHdu &h, int n) const
    {
        const std::string form = h.text("TFORM" + std::to_string(n)).value_or("");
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
            if (repeat > 1 || c.heap_element == 0) unsound(h.number, "has a TFORM" + std::to_string(n) + " that CFITSIO cannot read");
            c.width = repeat * (c.wide ? 16 : 8);
            return c;
        }
        const int bytes = element_bytes(type);
        if (bytes == 0) unsound(h.number, "has a TFORM" + std::to_string(n) + " that CFITSIO cannot read");
        c.width = type == 'X' ? (repeat + 7) / 8 : repeat * bytes;
        return c;
    }

    // CFITSIO allocates each tile's compressed bytes from the descriptors
    // in the table's rows: every one must lie within the heap.
    void check_descriptors(const ScreenedHdu &h)
    {
        const long long fields = whole(h, "TFIELDS"), row_bytes = whole(h, "NAXIS1"), rows = whole(h, "NAXIS2");
        const std::string method = h.text("ZCMPTYPE").value_or("");
        std::vector<Column> columns;
        long long width = 0;
        for (long long n = 1; n <= fields; ++n) {
            columns.push_back(column(h, static_cast<int>(n)));
            const std::string name = h.text("TTYPE" + std::to_string(n)).value_or("");
            columns.back().gzip = name == "GZIP_COMPRESSED_DATA" ||
                                  (name == "COMPRESSED_DATA" && (method == "GZIP_1" || method == "GZIP_2"));
            width += columns.back().width;
        }
        if (width != row_bytes) unsound(h.number, "has columns that do not fill NAXIS1");
        const long long table = row_bytes * rows;
        const long long heap_start = h.has("THEAP") ? whole(h, "THEAP") : table;
        const long long heap = table + whole(h, "PCOUNT") - heap_start;
        std::vector<unsigned char> row(static_cast<size_t>(row_bytes));
        for (long long r = 0; r < rows; ++r) {
            if (!bytes_.read(h.data + r * row_bytes, row.data(), row.size())) truncated(h.number, "has rows cut short");
            long long at = 0;
            for (const Column &c : columns) {
                if (c.heap_element) {
                    const auto [offset, bytes] = check_descriptor(h, row.data() + at, c, heap);
                    if (c.gzip) check_gzip_tile(h, h.data + heap_start + offset, bytes, tile_bytes(h));
                }
                at += c.width;
            }
        }
    }

    // The bytes of a tile of pixels, unpacked.
    long long tile_bytes(const ScreenedHdu &h) const
    {
        long long pixels = 1;
        const long long znaxis = whole(h, "ZNAXIS");
        for (long long a = 1; a <= znaxis; ++a) {
            const std::string n = std::to_string(a);
            pixels *= h.has("ZTILE" + n) ? whole(h, "ZTILE" + n) : (a == 1 ? whole(h, "ZNAXIS1") : 1);
        }
        return pixels * (std::llabs(whole(h, "ZBITPIX")) / 8);
    }

    // CFITSIO unpacks a gzip tile into memory it grows for as long as the
    // stream goes on, and while zlib makes no progress: a tile must be a
    // whole gzip stream that unpacks to no more than the bytes of a tile.
    void check_gzip_tile(const ScreenedHdu &h, int64_t at, long long bytes, long long most) const
    {
        std::vector<unsigned char> packed(static_cast<size_t>(bytes)), out(1 << 16);
        if (bytes == 0) return;
        if (!bytes_.read(at, packed.data(), packed.size())) truncated(h.number, "has a compressed tile cut short");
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
        if (unpacked > most) unsound(h.number, "has a compressed tile that unpacks beyond a tile's size");
        if (status != Z_STREAM_END) unsound(h.number, "has a compressed tile that is no whole gzip stream");
    }

    // A heap array's place: its offset in the heap and its bytes.
    std::pair<long long, long long> check_descriptor(const ScreenedHdu &h, const unsigned char *d, const Column &c,
                                                     long long heap) const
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
            unsound(h.number, "has a compressed tile outside its heap");
        return {offset, end - offset};
    }

    void locate_data(ScreenedHdu &h)
    {
        const long long naxis = whole(h, "NAXIS"), bitpix = whole(h, "BITPIX");
        long long values = naxis > 0 ? 1 : 0;
        for (long long a = 1; a <= naxis; ++a)
            if (__builtin_mul_overflow(values, whole(h, "NAXIS" + std::to_string(a)), &values))
                truncated(h.number, "declares more data than any file holds");
        long long bytes = 0;
        const long long pcount = h.number > 1 ? whole(h, "PCOUNT") : 0;
        if (values > 0 && (__builtin_add_overflow(values, pcount, &bytes) ||
                           __builtin_mul_overflow(bytes, std::llabs(bitpix) / 8, &bytes)))
            truncated(h.number, "declares more data than any file holds");
        h.data_bytes = bytes;
        const int64_t held = bytes_.provide(h.data + bytes) - h.data;
        if (held < bytes)
            truncated(h.number, "needs " + std::to_string(h.data + bytes) + " bytes, the file has " +
                                    std::to_string(bytes_.size()));
        h.end = h.data + (bytes + BLOCK - 1) / BLOCK * BLOCK;
    }

    InputBytes &bytes_;
};

}  // namespace

std::optional<std::string> ScreenedHdu::text(const std::string &key) const
{
    const auto v = values.find(key);
    if (v == values.end()) return std::nullopt;
    return v->second;
}

std::optional<double> ScreenedHdu::numeric(const std::string &key) const
{
    const auto v = values.find(key);
    if (v == values.end()) return std::nullopt;
    std::string text = v->second;
    for (char &c : text)
        if (c == 'D' || c == 'd') c = 'E';  // FITS writes double-precision exponents with D
    char *end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return n;
}

std::vector<ScreenedHdu> screen_headers(InputBytes &bytes) { return Screen(bytes).run(); }

}  // namespace files
