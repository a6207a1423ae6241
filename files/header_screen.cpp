#include "header_screen.h"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compressed_image_screen.h"
#include "file_error.h"

namespace files {
namespace {

constexpr int64_t BLOCK = 2880;
constexpr int CARD = 80;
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

// The card's keyword: its first 8 bytes without the blanks that pad them.
std::string keyword(const char *card)
{
    std::string key(card, 8);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    return key;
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
    static const char *names[] = {"XTENSION", "EXTNAME", "EXTVER", "BSCALE", "BZERO", "BLANK", "GROUPS"};
    for (const char *n : names)
        if (key == n) return true;
    static const char *table_roots[] = {"TFORM", "TTYPE", "TSCAL", "TZERO", "TNULL", "TDIM"};
    for (const char *root : table_roots)
        if (key.compare(0, std::strlen(root), root) == 0) return true;
    return structural(key) || (!key.empty() && key[0] == 'Z');
}

HduKind kind_named(const std::string &xtension)
{
    if (xtension == "IMAGE") return HduKind::image;
    if (xtension == "BINTABLE" || xtension == "A3DTABLE") return HduKind::binary_table;
    if (xtension == "TABLE") return HduKind::other;
    return HduKind::unknown;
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

    [[noreturn]] void unsound(int hdu, const std::string &why) const { refuse_unsound(bytes_, hdu, why); }
    [[noreturn]] void truncated(int hdu, const std::string &why) const { refuse_truncated(bytes_, hdu, why); }

    ScreenedHdu header(int64_t at, int number)
    {
        ScreenedHdu h;
        h.number = number;
        h.head = at;
        read_cards(h);
        const bool extension = number > 1;
        h.kind = extension ? kind_named(h.text("XTENSION").value_or("")) : HduKind::image;
        if (h.kind == HduKind::binary_table && h.text("ZIMAGE") == std::string("T")) h.kind = HduKind::compressed_image;
        // CFITSIO may size an extension of a type FITS does not define
        // otherwise than its header says (as no data, after compressed
        // images): such an HDU has no place both agree on.
        if (h.kind == HduKind::unknown)
            unsound(h.number, "has XTENSION '" + h.text("XTENSION").value_or("") + "', no type of extension FITS defines");
        check_structure(h, extension);
        if (h.kind == HduKind::compressed_image) screen_compression_cards(bytes_, h);
        locate_data(h);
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
        // FITS takes the first 8 bytes for the keyword, CFITSIO its name up
        // to a blank: the two agree for a name padded with blanks alone.
        // " END" is no END card for either, "END   !" is one for CFITSIO only.
        const std::string key = keyword(card);
        if (key.find(' ') != std::string::npos)
            unsound(h.number, "has a card whose keyword \"" + key + "\" holds a blank");
        if (key == "END") return true;
        const bool valued = card[8] == '=' && card[9] == ' ';
        // CFITSIO reads a value only after "= " and goes on with an unset
        // count when a structure keyword has none or is given twice; a
        // keyword it interprets written "=" without the blank it may read as
        // a value of its own.
        // CFITSIO may take either of two cards of one name.
        if (!valued && card[8] == '=' && interpreted(key))
            unsound(h.number, "has a " + key + " card without a value");
        if (valued && interpreted(key) && h.values.count(key)) unsound(h.number, "has " + key + " twice");
        if (structural(key)) {
            if (!valued) unsound(h.number, "has a " + key + " card without a value");
            if (!whole_number(card_value(card))) unsound(h.number, "has a " + key + " that is no whole number");
        }
        if (valued && !key.empty() && !h.values.count(key)) h.values[key] = card_value(card);
        // Logical values that size or type the HDU: CFITSIO reads a T in
        // "T anything" as true.
        if (valued && (key == "GROUPS" || key == "ZIMAGE") && h.values[key] != "T" && h.values[key] != "F")
            unsound(h.number, "has a " + key + " that is neither T nor F");
        return false;
    }

    long long whole(const ScreenedHdu &h, const std::string &key) const { return whole_value(bytes_, h, key); }

    void check_structure(const ScreenedHdu &h, bool extension) const
    {
        const long long bitpix = whole(h, "BITPIX"), naxis = whole(h, "NAXIS");
        if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
            unsound(h.number, "has no valid BITPIX");
        if (naxis < 0 || naxis > 999) unsound(h.number, "has NAXIS out of range");
        for (long long a = 1; a <= naxis; ++a)
            if (whole(h, "NAXIS" + std::to_string(a)) < 0) unsound(h.number, "has a negative NAXIS" + std::to_string(a));
        if (extension && h.has("GROUPS")) unsound(h.number, "has GROUPS, which only a primary HDU may have");
        const long long pcount = group_count(h, "PCOUNT", 0), gcount = group_count(h, "GCOUNT", 1);
        if (pcount < 0) unsound(h.number, "has a negative PCOUNT");
        if (gcount < 0) unsound(h.number, "has a negative GCOUNT");
        if (!extension) return;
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

    // PCOUNT and GCOUNT: required in an extension; in a primary HDU, which
    // CFITSIO sizes by them whenever they are there, `absent` without them.
    long long group_count(const ScreenedHdu &h, const char *key, long long absent) const
    {
        return h.number == 1 && !h.has(key) ? absent : whole(h, key);
    }

    // Random groups (NAXIS1 = 0 and GROUPS = T): NAXIS1 counts for nothing
    // in the size of a group.
    static bool random_groups(const ScreenedHdu &h, long long naxis1)
    {
        return naxis1 == 0 && h.text("GROUPS") == std::string("T");
    }

    long long table_bytes(const ScreenedHdu &h) const
    {
        long long bytes = 0;
        if (__builtin_mul_overflow(whole(h, "NAXIS1"), whole(h, "NAXIS2"), &bytes)) unsound(h.number, "declares too much data");
        return bytes;
    }

    // The data's size as FITS and CFITSIO reckon it: |BITPIX|/8 x GCOUNT x
    // (PCOUNT + NAXIS1 x ... x NAXISn), no values without axes; a table's
    // heap (PCOUNT) counts even when it has no rows.
    void locate_data(ScreenedHdu &h)
    {
        const long long naxis = whole(h, "NAXIS"), bitpix = whole(h, "BITPIX");
        long long values = naxis > 0 ? 1 : 0;
        for (long long a = 1; a <= naxis; ++a) {
            const long long n = whole(h, "NAXIS" + std::to_string(a));
            if (__builtin_mul_overflow(values, a == 1 && random_groups(h, n) ? 1 : n, &values))
                truncated(h.number, "declares more data than any file holds");
        }
        long long bytes = 0;
        if (__builtin_add_overflow(values, group_count(h, "PCOUNT", 0), &bytes) ||
            __builtin_mul_overflow(bytes, std::llabs(bitpix) / 8, &bytes) ||
            __builtin_mul_overflow(bytes, group_count(h, "GCOUNT", 1), &bytes) || bytes > INT64_MAX - BLOCK - h.data)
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

void refuse_unsound(const InputBytes &bytes, int hdu, const std::string &why)
{
    throw FileError(CRIDCALC_FILES_E_UNSOUND, bytes.path(),
                    "not a sound FITS file: the header of HDU " + std::to_string(hdu) + " " + why);
}

void refuse_truncated(const InputBytes &bytes, int hdu, const std::string &why)
{
    throw FileError(CRIDCALC_FILES_E_TRUNCATED, bytes.path(), "is truncated: HDU " + std::to_string(hdu) + " " + why);
}

long long whole_value(const InputBytes &bytes, const ScreenedHdu &h, const std::string &key)
{
    const auto v = h.values.find(key);
    if (v == h.values.end()) refuse_unsound(bytes, h.number, "has no " + key);
    const auto n = whole_number(v->second);
    if (!n) refuse_unsound(bytes, h.number, "has a " + key + " that is no whole number");
    return *n;
}

}  // namespace files
