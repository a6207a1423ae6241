/*
 * Builds FITS headers as lists of 80-byte cards and writes them, with their image data, at offsets
 * fixed beforehand. Header appends cards in call order, so the structural ones from image_header
 * come first and name_extension and other cards follow. FitsOutput first plans: each reserve()
 * moves a running end, and set_full_size() uses that end, so it belongs after the last
 * reservation. The writes then carry their own offsets and may come in any order. Header trouble
 * found here throws std::runtime_error, which has no path to name; trouble with the output throws
 * FileError.
 */
#include "fits_writer.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "byte_order.h"
#include "file_error.h"
#include "printable_name.h"

namespace files {
namespace {

constexpr size_t CARD = 80;

// Longer text is cut to 80 as well, so entries have the exact width that bytes() needs to join
// them without separators.
std::string padded_card(std::string card)
{
    card.resize(CARD, ' ');
    return card;
}

// A value card through CFITSIO's own card maker, so that long comments are
// cut where FITS allows.
std::string value_card(const char *name, const std::string &value, const char *comment)
{
    char card[FLEN_CARD] = "";
    int status = 0;
    ffmkky(name, const_cast<char *>(value.c_str()), comment ? comment : "", card, &status);
    // CFITSIO keeps its error messages in a stack of its own; cleared here, they cannot turn up in
    // the report of a later, unrelated error.
    if (status) {
        fits_clear_errmsg();
        throw std::runtime_error(std::string("cannot form the header card ") + name);
    }
    return padded_card(card);
}

// A string value with its quotes doubled, as FITS writes quotes; only
// printable ASCII, names escaped otherwise.
std::string doubled_quotes(const std::string &text)
{
    std::string q;
    // Escaping comes first and doubling second, so the length the callers measure is the length on
    // the card: O'Neil counts as 7 characters, not 6.
    for (char c : printable_name(text, true)) {
        if (c == '\'') q += '\'';
        q += c;
    }
    return q;
}

// Characters of a string value on one card: 80 less "NAME    = '" and "'".
constexpr size_t ONE_CARD_TEXT = 68;

// The part of a card before its value indicator, without trailing blanks.
std::string card_name(const std::string &card)
{
    std::string name = card.substr(0, std::min<size_t>(8, card.size()));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// The axis number is read from the digits after the root. With naxis 2, CTYPE3 and PC3_1 are true,
// CTYPE2 and PC1_2 false; a root without a digit after it is no axis keyword.
bool is_axis_keyword(const std::string &name, int naxis)
{
    // NAXISn, CTYPEn, CRPIXn ... and PCi_j, CDi_j with an axis beyond naxis.
    static const char *roots[] = {"CTYPE", "CUNIT", "CRVAL", "CRPIX", "CDELT", "CROTA", "CRDER", "CSYER"};
    for (const char *root : roots) {
        const size_t n = std::strlen(root);
        if (name.compare(0, n, root) == 0 && name.size() > n && std::isdigit(static_cast<unsigned char>(name[n])))
            return std::atoi(name.c_str() + n) > naxis;
    }
    if ((name.rfind("PC", 0) == 0 || name.rfind("CD", 0) == 0) && name.find('_') != std::string::npos) {
        const int i = std::atoi(name.c_str() + 2), j = std::atoi(name.c_str() + name.find('_') + 1);
        return i > naxis || j > naxis;
    }
    return false;
}

}  // namespace

void Header::text(const char *name, const std::string &value, const char *comment)
{
    std::string v = doubled_quotes(value);
    // Measured after the quotes are doubled: 68 characters still fit one card, 69 go to CONTINUE
    // cards.
    if (v.size() > ONE_CARD_TEXT) return long_text(name, v, comment);
    while (v.size() < 8) v += ' ';  // strings of at least 8 characters
    cards_.push_back(value_card(name, "'" + v + "'", comment));
}

// The long-string convention: the value in pieces, each but the last ending
// with '&', the next on a CONTINUE card; LONGSTRN says the header uses it.
// A doubled quote is never split between cards.
void Header::long_text(const char *name, const std::string &v, const char *comment)
{
    if (!long_strings_) cards_.push_back(value_card("LONGSTRN", "'OGIP 1.0'", "long strings on CONTINUE cards"));
    long_strings_ = true;
    // The name may have at most 8 characters, since the subtraction is unsigned. This prefix and
    // the CONTINUE one are both 11 characters long, so the same piece length serves every card.
    std::string prefix = std::string(name) + std::string(8 - std::strlen(name), ' ') + "= '";
    for (size_t at = 0; at < v.size();) {
        const bool last = v.size() - at <= ONE_CARD_TEXT;
        // A piece that is not the last gives up one character for its '&': 11 + 67 + 2 fills the
        // 80. A value of 150 characters without quotes is split into 67, 67 and 16.
        size_t n = last ? v.size() - at : ONE_CARD_TEXT - 1;
        size_t quotes = 0;
        while (quotes < n && v[at + n - 1 - quotes] == '\'') ++quotes;
        // Each piece starts on a whole pair, so an odd run of quotes at its end means the cut
        // falls inside a pair; one character less moves that pair to the next card.
        if (!last && quotes % 2) --n;
        std::string card = prefix + v.substr(at, n) + (last ? "'" : "&'");
        // The comment goes on the last card only if it fits whole; otherwise it is left out,
        // because padded_card would cut it.
        if (last && comment && card.size() + 3 + std::strlen(comment) <= CARD) card += std::string(" / ") + comment;
        cards_.push_back(padded_card(card));
        prefix = "CONTINUE  '";
        at += n;
    }
}

void Header::number(const char *name, double value, const char *comment)
{
    // FITS has no notation for NaN or infinity in a header value.
    if (!std::isfinite(value)) throw std::runtime_error(std::string("the value of ") + name + " is not finite");
    char text[32];
    // 17 significant digits bring back the same double when read.
    std::snprintf(text, sizeof text, "%.17G", value);
    std::string v = text;
    // Keeps a whole value recognisable as floating point: 5 prints as "5" and becomes "5.0", while
    // 1E+20 stays as it is.
    if (v.find_first_of(".E") == std::string::npos) v += ".0";
    cards_.push_back(value_card(name, v, comment));
}

void Header::integer(const char *name, int64_t value, const char *comment)
{
    cards_.push_back(value_card(name, std::to_string(value), comment));
}

void Header::logical(const char *name, bool value, const char *comment)
{
    cards_.push_back(value_card(name, value ? "T" : "F", comment));
}

void Header::card(const std::string &card) { cards_.push_back(padded_card(card)); }

void Header::commentary(const char *name, const std::string &text)
{
    // Long texts continue on further cards of the same kind.
    const std::string printable = printable_name(text, true);
    // The test for 0 gives an empty text its one blank card. The keyword takes 8 columns and
    // leaves 72, so 150 characters make cards of 72, 72 and 6.
    for (size_t at = 0; at == 0 || at < printable.size(); at += 72)
        cards_.push_back(padded_card(std::string(name) + std::string(8 - std::strlen(name), ' ') + printable.substr(at, 72)));
}

std::string Header::bytes() const
{
    std::string all;
    for (const std::string &c : cards_) all += c;
    all += padded_card("END");
    // Header padding must be blanks, not zeros. With END, 36 cards fill 2880 bytes exactly; one
    // more makes the header 5760 bytes long.
    all.resize(static_cast<size_t>(padded(static_cast<int64_t>(all.size()))), ' ');
    return all;
}

// FITS prescribes the order of these cards, so callers add theirs to the returned header. Empty
// dims give NAXIS = 0, an HDU without data.
Header image_header(bool primary, int bitpix, const std::vector<int64_t> &dims)
{
    Header h;
    if (primary) h.logical("SIMPLE", true, "conforms to FITS standard");
    else h.text("XTENSION", "IMAGE", "image extension");
    h.integer("BITPIX", bitpix, "array data type");
    h.integer("NAXIS", static_cast<int64_t>(dims.size()), "number of array dimensions");
    for (size_t a = 0; a < dims.size(); ++a) {
        const std::string name = "NAXIS" + std::to_string(a + 1);
        h.integer(name.c_str(), dims[a], nullptr);
    }
    if (primary) {
        h.logical("EXTEND", true, "extensions follow");
    } else {
        h.integer("PCOUNT", 0, "number of parameters");
        h.integer("GCOUNT", 1, "number of groups");
    }
    return h;
}

void name_extension(Header &header, const std::string &name, int ver)
{
    header.text("EXTNAME", name, "plane name");
    header.integer("EXTVER", ver, ver == 0 ? "0: result of the step" : "read number (1 = last read)");
}

// Judges one card by its keyword alone. A CONTINUE card passes on its own, so lists with long
// strings need kept_cards to tie it to its first card. Names in `replaced` must be without
// trailing blanks, as card_name returns them.
bool card_travels(const std::string &card, int naxis, const std::vector<std::string> &replaced)
{
    static const char *structure[] = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "EXTEND", "PCOUNT", "GCOUNT",
                                      "BSCALE", "BZERO", "BLANK", "CHECKSUM", "DATASUM", "END", "EXTNAME",
                                      "EXTVER", "TFIELDS", "THEAP", "ZIMAGE", "WCSAXES", "GROUPS"};
    const std::string name = card_name(card);
    for (const char *s : structure)
        if (name == s) return false;
    if (name.rfind("NAXIS", 0) == 0) return false;
    if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) return false;
    return !is_axis_keyword(name, naxis);
}

bool compression_card(const std::string &card)
{
    static const char *names[] = {"ZIMAGE", "ZBITPIX", "ZCMPTYPE", "ZMASKCMP", "ZQUANTIZ", "ZDITHER0", "ZSIMPLE",
                                  "ZTENSION", "ZEXTEND", "ZBLOCKED", "ZPCOUNT", "ZGCOUNT", "ZHECKSUM", "ZDATASUM",
                                  "ZBLANK", "ZSCALE", "ZZERO"};
    static const char *numbered[] = {"ZNAXIS", "ZTILE", "ZNAME", "ZVAL", "TTYPE", "TFORM", "TUNIT", "TSCAL",
                                     "TZERO", "TNULL", "TDIM", "TDISP"};
    const std::string name = card_name(card);
    for (const char *n : names)
        if (name == n) return true;
    for (const char *root : numbered) {
        const size_t n = std::strlen(root);
        // The bare root or the root with a digit after it: TFORM and TFORM3 match, a keyword such
        // as TFORMAT does not.
        if (name.compare(0, n, root) == 0 && (name.size() == n || std::isdigit(static_cast<unsigned char>(name[n]))))
            return true;
    }
    return false;
}

// Only moves the planned end; nothing is written. The header size is added unpadded because
// bytes() already returns whole blocks. From an empty plan, 2880 header bytes and 100 data bytes
// return 0 and move the end to 5760; the data start at the returned offset plus header_bytes.
int64_t FitsOutput::reserve(int64_t header_bytes, int64_t data_bytes)
{
    const int64_t at = end_;
    end_ += header_bytes + padded(data_bytes);
    return at;
}

void FitsOutput::put(int64_t offset, const void *bytes, size_t count)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (count > 0) {
        // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A
        // result of 0 sets no errno and is reported as a full disk.
        const ssize_t n = pwrite(fd_, p, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileError(CRIDCALC_FILES_E_OUTPUT, path_, std::string("cannot write: ") + std::strerror(n < 0 ? errno : ENOSPC));
        p += n, offset += n, count -= static_cast<size_t>(n);
    }
}

void FitsOutput::put_rows(int64_t offset, const void *rows, ptrdiff_t row_stride, int64_t row_count,
                          int64_t row_values, size_t element)
{
    const size_t row_bytes = static_cast<size_t>(row_values) * element;
    // The buffer is kept between calls to spare allocations, so two calls on one object must not
    // run at once. The caller's rows stay unchanged, and the strip goes out in one put().
    staging_.resize(row_bytes * static_cast<size_t>(row_count));
    unsigned char *out = staging_.data();
    for (int64_t r = 0; r < row_count; ++r) {
        const auto *in = static_cast<const unsigned char *>(rows) + r * row_stride;
        swap_bytes(in, out, static_cast<size_t>(row_values), element);
        out += row_bytes;
    }
    put(offset, staging_.data(), staging_.size());
}

void FitsOutput::copy(int from_fd, int64_t from, int64_t offset, int64_t count)
{
    loff_t in_at = from, out_at = offset;
    while (count > 0) {
        // The kernel advances both offsets by what it copied, so after a partial success the loop
        // below carries on from there instead of starting again.
        const ssize_t n = copy_file_range(from_fd, &in_at, fd_, &out_at, static_cast<size_t>(count), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not on this file system, or the input ended: copied below
        count -= n;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    while (count > 0) {
        const ssize_t n = pread(from_fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(count, 1 << 20)), in_at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileError(CRIDCALC_FILES_E_OUTPUT, path_, "cannot copy an extension of the input: it ended early");
        put(out_at, buffer.data(), static_cast<size_t>(n));
        in_at += n, out_at += n, count -= n;
    }
}

void FitsOutput::set_full_size()
{
    // Blocks allocated at once spare the writes their per-page reservations,
    // and a full disk is found before the step runs. File systems without
    // allocation get a file of that size, holes and all.
    if (fallocate(fd_, 0, 0, end_) == 0) return;
    // These two errors mean the room is not there. Other failures fall through to ftruncate, which
    // sets the size without securing blocks, so put() can still meet a full disk.
    if (errno == ENOSPC || errno == EFBIG) throw FileError(CRIDCALC_FILES_E_OUTPUT, path_, std::string("cannot write: ") + std::strerror(errno));
    if (ftruncate(fd_, end_) != 0) throw FileError(CRIDCALC_FILES_E_OUTPUT, path_, std::string("cannot write: ") + std::strerror(errno));
}

}  // namespace files
