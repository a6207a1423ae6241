/*
 * Reads FITS exposures through CFITSIO and, where the stored bytes allow it, with plain pread.
 * InputFits screens the headers before CFITSIO opens the file, then holds a CFITSIO handle and a
 * file descriptor. scan_exposure takes the settings from the primary header, sorts the extensions
 * into reads and results, and returns an ExposureLayout that says where the planes lie; read_rows
 * and the functions built on it use that layout to fetch ranges of rows. The CFITSIO handle has
 * one current HDU, shared by all its users, so code must call move_to before it reads keywords or
 * pixels from another.
 */
#include "fits_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "byte_order.h"
#include "flag_words.h"

namespace cli {
namespace {

// Also empties CFITSIO's message stack, so that messages of this error do not turn up beside a
// later one.
std::string cfitsio_text(int status)
{
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return text;
}

// The structure of every header, checked before CFITSIO parses any:
// CFITSIO trusts header values (a table's field count, say) in ways a
// hostile file can turn into wild allocations, and would unpack a
// compressed file into memory whatever its size. Each header must be
// printable cards ending in END, with whole-number structure keywords of
// sane range; its data must fit in the file's blocks. Returns what is wrong,
// or "" for a sound file.
class HeaderScreen {
public:
    explicit HeaderScreen(const std::string &path) : f_(std::fopen(path.c_str(), "rb")) {}
    ~HeaderScreen()
    {
        if (f_) std::fclose(f_);
    }
    HeaderScreen(const HeaderScreen &) = delete;
    HeaderScreen &operator=(const HeaderScreen &) = delete;

    std::string problem()
    {
        if (!f_) return "cannot be read";
        char first[80];
        // Index 29 is column 30, where FITS's fixed format puts a logical value.
        if (std::fread(first, 1, 80, f_) != 80 || std::memcmp(first, "SIMPLE  =", 9) != 0 || first[29] != 'T')
            return "not a FITS file (it does not start with SIMPLE = T)";
        std::fseek(f_, 0, SEEK_END);
        const long size = std::ftell(f_);
        long at = 0;
        // The first HDU is checked in any case, a later one only when its first card starts with
        // XTENSION=. header() moves `at` to the next HDU, and a problem returns before hdus_
        // counts the HDU that has it.
        for (int hdu = 1; at < size && (hdu == 1 || extension_at(at)); ++hdu) {
            const std::string why = header(at, size);
            if (why == TOO_MUCH_DATA) return "is truncated: HDU " + std::to_string(hdu) + " " + why;
            if (!why.empty()) return "not a sound FITS file: the header of HDU " + std::to_string(hdu) + " " + why;
            hdus_ = hdu;
        }
        return "";  // bytes after the last HDU are ignored, as FITS readers do
    }

    // The HDUs found, once problem() found none.
    int hdus() const { return hdus_; }

private:
    bool extension_at(long at)
    {
        char start[9];
        return std::fseek(f_, at, SEEK_SET) == 0 && std::fread(start, 1, 9, f_) == 9 &&
               std::memcmp(start, "XTENSION=", 9) == 0;
    }

    // Checks the header at `at` and moves `at` past its HDU.
    std::string header(long &at, long size)
    {
        std::map<std::string, long long> values;
        const bool extension = at > 0;
        bool table = false;
        char card[80];
        std::fseek(f_, at, SEEK_SET);
        for (long read = 0;; read += 80) {
            if (std::fread(card, 1, 80, f_) != 80) return "ends before its END card (is the file truncated?)";
            for (char c : card)
                if (c < 32 || c > 126) return "holds characters that are not printable text";
            const std::string name = std::string(card, 8);
            if (name == "END     ") {
                // A header fills whole blocks of 2880 bytes, 36 cards each. END as the 36th card
                // is at byte 2800 and gives one block; as the 37th, at byte 2880, it gives two.
                at += (read / 2880 + 1) * 2880;
                break;
            }
            // Only the first card of an extension tells its kind; `table` decides below whether
            // TFIELDS is required.
            if (read == 0 && extension) table = holds_table(card);
            if (!structural(name)) continue;
            // CFITSIO reads a value only after "= " and goes on with an unset
            // count when a structure keyword has none or is given twice.
            const std::string key = trimmed(name);
            if (card[8] != '=' || card[9] != ' ') return "has a " + key + " card without a value";
            if (values.count(key)) return "has " + key + " twice";
            char *end = nullptr;
            const std::string value(card + 10, 70);
            const long long v = std::strtoll(value.c_str(), &end, 10);
            // strtoll stops at the first character that is no digit, so "16 / bits" passes, while
            // "16.0" stops at the point and is refused, as is a value with no digits.
            if (end == value.c_str() || (*end != ' ' && *end != '/' && *end != '\0'))
                return "has a " + key + " that is no whole number";
            values[key] = v;
        }
        // Runs before data_extent, which reads the map with operator[] and would take an absent
        // axis for 0.
        const std::string missing = first_missing(values, extension, table);
        if (!missing.empty()) return "has no " + missing;
        return data_extent(values, at, size);
    }

    // Names keep their padding to 8 characters here. The NAXIS prefix also takes in NAXIS1, NAXIS2
    // and so on, so each axis length must pass the same tests as the count.
    static bool structural(const std::string &name)
    {
        return name.compare(0, 5, "NAXIS") == 0 || name == "BITPIX  " || name == "PCOUNT  " || name == "GCOUNT  " ||
               name == "TFIELDS ";
    }
    // Whether an XTENSION card names a kind of table, as CFITSIO judges it.
    static bool holds_table(const char *card)
    {
        std::string kind(card + 10, 70);
        if (kind.empty() || kind[0] != '\'') return false;
        // Takes the text between the quotes without its trailing blanks: 'TABLE   ' gives TABLE.
        // Where the closing quote is absent, find returns npos and the rest of the card is taken.
        kind = trimmed(kind.substr(1, kind.find('\'', 1) - 1));
        return kind == "BINTABLE" || kind == "A3DTABLE" || kind == "3DTABLE" || kind == "TABLE";
    }

    // The structure keywords a header of its kind cannot do without.
    static std::string first_missing(const std::map<std::string, long long> &v, bool extension, bool table)
    {
        std::vector<std::string> needed = {"BITPIX", "NAXIS"};
        if (extension) needed.insert(needed.end(), {"PCOUNT", "GCOUNT"});
        if (table) needed.push_back("TFIELDS");
        const auto naxis = v.find("NAXIS");
        // NAXIS = 2 asks for NAXIS1 and NAXIS2. The limit of 999 keeps a huge NAXIS from growing
        // the list; data_extent then refuses such a value as out of range.
        for (long long a = 1; naxis != v.end() && a <= naxis->second && a <= 999; ++a)
            needed.push_back("NAXIS" + std::to_string(a));
        for (const std::string &name : needed)
            if (!v.count(name)) return name;
        return "";
    }
    static std::string trimmed(std::string name)
    {
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return name;
    }

    // Works out the data size as FITS defines it, |BITPIX| / 8 * GCOUNT * (PCOUNT + the product of
    // the axes), and moves `at` past the padded data. Returns "" or what is wrong, and on a
    // problem leaves `at` alone. PCOUNT and TFIELDS default to 0 through operator[], GCOUNT to 1.
    static std::string data_extent(std::map<std::string, long long> &v, long &at, long size)
    {
        const long long bitpix = v["BITPIX"], naxis = v["NAXIS"];
        if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
            return "has no valid BITPIX";
        if (naxis < 0 || naxis > 999 || v["TFIELDS"] < 0 || v["TFIELDS"] > 999) return "has NAXIS or TFIELDS out of range";
        const long long gcount = v.count("GCOUNT") ? v["GCOUNT"] : 1;
        if (v["PCOUNT"] < 0 || gcount < 0) return "has a negative PCOUNT or GCOUNT";
        // No axes means no data, so the product starts at 0 then and not at 1.
        long long values = naxis > 0 ? 1 : 0;
        for (long long a = 1; a <= naxis; ++a) {
            const long long n = v["NAXIS" + std::to_string(a)];
            // Dividing the file size tests the product before it is formed, so it can neither
            // overflow nor pass size. Testing n first keeps an axis of length 0 out of the
            // division; such an axis makes the whole product 0.
            if (n < 0 || n > size || (values && n && values > size / n)) return TOO_MUCH_DATA;
            values *= n;
        }
        long long bytes = 0;
        // PCOUNT and GCOUNT are held to the file size first, which keeps the sum and the inner
        // product below from overflowing; the last multiplication is checked by the builtin.
        if (naxis > 0 && (v["PCOUNT"] > size || gcount > size ||
                          __builtin_mul_overflow(values + v["PCOUNT"], gcount * (std::llabs(bitpix) / 8), &bytes)))
            return TOO_MUCH_DATA;
        if (bytes > size - at + 2879) return TOO_MUCH_DATA;
        // Rounds up to whole blocks: 100 x 50 pixels of 16 bits are 10000 bytes and take 4 blocks,
        // 11520 bytes. `at` may end up beyond the file's end, which stops the loop in problem().
        at += static_cast<long>((bytes + 2879) / 2880 * 2880);
        return "";
    }

    static constexpr const char *TOO_MUCH_DATA = "declares more data than the file holds";
    std::FILE *f_;
    int hdus_ = 0;
};

// Drops trailing blanks, which carry no meaning in FITS strings, so that names and values compare
// equal whatever their padding or case.
std::string upper(std::string text)
{
    while (!text.empty() && text.back() == ' ') text.pop_back();
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Compares without regard to case, so the texts in `choices` must be in capitals. The names
// collected on the way serve the message when none matches. No value is returned after fail(), so
// fail() must not return.
template <typename E>
E parse_choice(const InputFits &in, const char *name, const std::string &value,
               const std::vector<std::pair<std::string, E>> &choices)
{
    std::string names;
    for (const auto &[text, code] : choices) {
        if (upper(value) == text) return code;
        names += (names.empty() ? "" : ", ") + text;
    }
    in.fail(std::string("keyword ") + name + " = '" + value + "' is not one of " + names);
}

int whole_number_key(const InputFits &in, const char *name, double value, int low, int high)
{
    // The floor test refuses fractions such as 2.5, and the range test comes before the cast, so
    // the cast to int cannot overflow.
    if (value != std::floor(value) || value < low || value > high)
        in.fail(std::string("keyword ") + name + " must be a whole number from " + std::to_string(low) +
                " to " + std::to_string(high));
    return static_cast<int>(value);
}

// Reads from the current HDU, so the caller must have moved to the primary header. An absent
// keyword leaves the default in Settings; units_in_header keeps apart units that were given and
// units that were assumed.
void read_settings(const InputFits &in, ExposureLayout &layout)
{
    Settings &s = layout.settings;
    if (auto v = in.text_key(key::readout))
        s.readout = parse_choice<Readout>(in, key::readout, *v, {{"MULTI", Readout::multi}, {"SINGLE", Readout::single}});
    if (auto v = in.text_key(key::units)) {
        s.units = parse_choice<Units>(in, key::units, *v, {{"COUNTS", Units::counts}, {"RATE", Units::rate}});
        layout.units_in_header = true;
    }
    if (auto v = in.number_key(key::threshold)) {
        // Written as a negated comparison so that a NaN would fail too. The upper bound keeps the
        // cast to float within range.
        if (!(*v >= 0.0) || *v > 3.4e38) in.fail(std::string("keyword ") + key::threshold + " must be 0 or above");
        s.threshold = static_cast<float>(*v);
    }
    if (auto v = in.number_key(key::reject_first)) s.reject_first = whole_number_key(in, key::reject_first, *v, 0, 32767);
    if (auto v = in.logical_key(key::zread_switch)) s.zread_switch = *v;
    if (auto v = in.number_key(key::zread_time)) s.zread_time = *v;
    // The presence of either keyword counts, whatever its value. LayoutBuilder relies on this to
    // decide whether EXTVER 0 planes may stand in the file.
    layout.processed = in.text_key(key::result) || in.text_key(key::step_performed);
}

std::string bitpix_name(int bitpix)
{
    switch (bitpix) {
    case FLOAT_IMG: return "32-bit float";
    case SHORT_IMG: return "16-bit integer";
    case BYTE_IMG: return "8-bit integer";
    case USHORT_IMG: return "unsigned 16-bit integer";
    case LONG_IMG: return "32-bit integer";
    case ULONG_IMG: return "unsigned 32-bit integer";
    case LONGLONG_IMG: return "64-bit integer";
    case DOUBLE_IMG: return "64-bit float";
    default: return "BITPIX " + std::to_string(bitpix);
    }
}

// An image's size and number format. bitpix is the type as stored, equivalent the type its values
// have once BSCALE and BZERO are applied; naxes[0] is the fastest axis, the columns.
struct ImageShape {
    int bitpix = 0, equivalent = 0, naxis = 0;
    LONGLONG naxes[3] = {0, 0, 0};
    double bscale = 1.0, bzero = 0.0;
};

ImageShape image_shape(const InputFits &in)
{
    ImageShape s;
    int status = 0;
    fits_get_img_type(in.handle(), &s.bitpix, &status);
    fits_get_img_equivtype(in.handle(), &s.equivalent, &status);
    // CFITSIO calls do nothing once status is set, so one check after the last of them covers them
    // all.
    fits_get_img_dim(in.handle(), &s.naxis, &status);
    if (s.naxis >= 1 && s.naxis <= 3) fits_get_img_sizell(in.handle(), s.naxis, s.naxes, &status);
    in.check(status, "cannot read an image's size");
    s.bscale = in.number_key("BSCALE").value_or(1.0);
    s.bzero = in.number_key("BZERO").value_or(0.0);
    return s;
}

// The stored type as a user would name it: scaled integers are not floats.
std::string type_found(const ImageShape &s)
{
    // Stored 16-bit integers with BZERO 32768 are named "unsigned 16-bit integer"; with BSCALE 0.5
    // their equivalent type is a float, and they are named "16-bit integer scaled by
    // BSCALE/BZERO".
    if (s.equivalent == s.bitpix || s.equivalent == USHORT_IMG || s.equivalent == ULONG_IMG)
        return bitpix_name(s.equivalent);
    return bitpix_name(s.bitpix) + " scaled by BSCALE/BZERO";
}

// Flags are 16-bit words; astropy stores unsigned ones with BZERO 32768,
// read as long as every value fits.
bool type_fits(ReadPlane plane, const ImageShape &s)
{
    if (plane == ReadPlane::dq) return s.bitpix == SHORT_IMG && (s.equivalent == SHORT_IMG || s.equivalent == USHORT_IMG);
    // Only the stored type counts here: a scaled float plane is accepted, and plane_at then sends
    // it through CFITSIO, which applies the scale.
    return s.bitpix == FLOAT_IMG;
}

std::string label(const InputHdu &h) { return h.name + "," + std::to_string(h.ver); }

std::optional<ReadPlane> read_plane_named(const std::string &name)
{
    for (int p = 0; p < READ_PLANES; ++p)
        if (name == READ_PLANE_NAMES[p]) return static_cast<ReadPlane>(p);
    return std::nullopt;
}

// Position of the name among the result planes, or -1. It is also the index into
// layout.result_hdus, so read_results depends on the order of RESULT_PLANE_NAMES.
int result_index(const std::string &name)
{
    for (int p = 0; p < RESULT_PLANES; ++p)
        if (name == RESULT_PLANE_NAMES[p]) return p;
    return -1;
}

// An extension's data seen while scanning: shape of an image, rows of a table.
struct Extension {
    InputHdu hdu;
    ImageShape shape;
    bool image = false;
    // Tells an explicit EXTVER from an absent one: only an explicit 0 marks a result plane, and a
    // single 2-D read must have one.
    bool has_ver = false;
};

// Describes the HDU that CFITSIO is on at the moment; `hdu` is only its number for the record and
// for messages, so move_to(hdu) must come first.
Extension describe_extension(const InputFits &in, int hdu, int type)
{
    Extension e;
    e.hdu.hdu = hdu;
    e.hdu.name = upper(in.text_key("EXTNAME").value_or(""));
    if (auto ver = in.number_key("EXTVER")) {
        if (*ver != std::floor(*ver) || *ver < 0 || *ver > 1e9)
            in.fail("HDU " + std::to_string(hdu) + " has EXTVER " + std::to_string(*ver) + ", not a whole number 0 or above");
        e.hdu.ver = static_cast<int>(*ver);
        e.has_ver = true;
    }
    LONGLONG head = 0, data = 0, end = 0;
    int status = 0;
    fits_get_hduaddrll(in.handle(), &head, &data, &end, &status);
    in.check(status, "cannot locate HDU " + std::to_string(hdu));
    e.hdu.head = head, e.hdu.data = data, e.hdu.end = end;
    if (type == IMAGE_HDU) {
        e.image = true;
        e.shape = image_shape(in);
        e.hdu.naxis = e.shape.naxis;
    }
    return e;
}

// Bytes the data of an image need, unpadded; a table's padded extent.
int64_t data_needed(const Extension &e)
{
    // A table's end includes padding of at most 2879 bytes, so taking that much off gives a bound
    // that a file without its last padding still meets.
    if (!e.image) return e.hdu.end - 2879;
    int64_t bytes = std::abs(e.shape.bitpix) / 8;
    // A negative axis or an overflow gives INT64_MAX, which is above any file size and so is
    // reported as a truncated file.
    for (int a = 0; a < e.shape.naxis; ++a)
        if (e.shape.naxes[a] < 0 || __builtin_mul_overflow(bytes, e.shape.naxes[a], &bytes)) return INT64_MAX;
    // The product starts with the bytes of one value, so an image without axes must be set back to
    // 0.
    if (e.shape.naxis == 0) bytes = 0;
    int64_t end = 0;
    return __builtin_add_overflow(e.hdu.data, bytes, &end) ? INT64_MAX : end;
}

// Fills an ExposureLayout in two steps: scan() describes and sorts the extensions, build() checks
// that they form one exposure and records where its planes lie. The order is fixed, as build()
// works on the maps that scan() fills. read_settings must have run before, because the checks on
// result planes need layout.processed.
class LayoutBuilder {
public:
    LayoutBuilder(const InputFits &in, ExposureLayout &layout) : in_(in), layout_(layout) {}

    void scan()
    {
        const int hdus = in_.hdu_count();
        for (int hdu = 2; hdu <= hdus; ++hdu) {
            const int type = in_.move_to(hdu);
            extensions_.push_back(describe_extension(in_, hdu, type));
            // Only remembered here; the table is used if the file turns out to be a cube without a
            // TIME image.
            if (type == BINARY_TBL && extensions_.back().hdu.name == "TIME") time_table_ = hdu;
        }
        check_not_truncated();
        // Runs after the last push_back because the maps keep pointers into extensions_; growing
        // the vector later would leave them dangling.
        for (Extension &e : extensions_) classify(e);
    }

    void build()
    {
        if (!cubes_.empty() && !per_read_.empty())
            in_.fail("mixes cubes (" + label(cubes_.begin()->second->hdu) + " has 3 axes) with reads stored one per "
                     "extension (" + label(per_read_.begin()->second->hdu) + ")");
        // Without cubes the reads must be single extensions; build_per_read also reports a file
        // that has no reads at all.
        if (!cubes_.empty()) build_cube();
        else build_per_read();
        check_results_and_reads();
        for (const Extension &e : extensions_) layout_.extensions.push_back(e.hdu);
    }

private:
    // Compares the extent of each extension with the size on disk before any pixel is read, and
    // notes that size in the layout.
    void check_not_truncated() const
    {
        struct stat st;
        if (stat(in_.path().c_str(), &st) != 0) in_.fail("cannot be read any more");
        layout_.file_size = st.st_size;
        for (const Extension &e : extensions_)
            if (data_needed(e) > st.st_size)
                in_.fail("is truncated: HDU " + std::to_string(e.hdu.hdu) + " needs " + std::to_string(data_needed(e)) +
                         " bytes, the file has " + std::to_string(st.st_size));
    }
    // Sorts one extension by name, EXTVER and number of axes into results_, cubes_ or per_read_.
    // Tables and images with other names are left without a role, so a file may carry extra
    // extensions.
    void classify(Extension &e)
    {
        const auto plane = read_plane_named(e.hdu.name);
        if (!e.image || (!plane && e.hdu.name != "SAMP")) return;
        // An EXTVER of 0 counts only when the header gives it; a cube without EXTVER must not be
        // taken for a result.
        if (e.has_ver && e.hdu.ver == 0) {
            if (result_index(e.hdu.name) < 0) return;
            e.hdu.role = HduRole::result_plane;
            add(results_, e);
            return;
        }
        if (!plane) return;  // SAMP beside the reads: not the tool's
        if (e.hdu.naxis == 3 || (e.hdu.naxis == 1 && *plane == ReadPlane::time)) {
            // The role is set before add(), which looks at it to decide whether the data type must
            // be checked.
            e.hdu.role = HduRole::read_plane, e.hdu.plane = *plane;
            add(cubes_, e);
            return;
        }
        if (e.hdu.naxis != 2)
            in_.fail("extension " + label(e.hdu) + " has " + std::to_string(e.hdu.naxis) +
                     " axes, not 2 (one read) or 3 (a cube of reads)");
        if (!e.has_ver)
            in_.fail("extension " + e.hdu.name + " (HDU " + std::to_string(e.hdu.hdu) + ") has no EXTVER: reads need "
                     "EXTVER, 1 for the last read to N for the zeroth read");
        e.hdu.role = HduRole::read_plane, e.hdu.plane = *plane;
        add(per_read_, e);
    }

    using Keyed = std::map<std::pair<std::string, int>, const Extension *>;
    // Files an extension under its name and EXTVER. emplace keeps the earlier entry, so a repeated
    // pair is refused with both HDU numbers. Result planes skip the type check, as single_plane
    // has CFITSIO convert them.
    void add(Keyed &into, const Extension &e)
    {
        const auto [it, fresh] = into.emplace(std::make_pair(e.hdu.name, e.hdu.ver), &e);
        if (!fresh)
            in_.fail("duplicated extension " + label(e.hdu) + " (HDUs " + std::to_string(it->second->hdu.hdu) + " and " +
                     std::to_string(e.hdu.hdu) + ")");
        if (e.hdu.role == HduRole::read_plane && !type_fits(e.hdu.plane, e.shape))
            in_.fail("extension " + label(e.hdu) + " holds " + type_found(e.shape) + " data, not " +
                     (e.hdu.plane == ReadPlane::dq ? "16-bit integer" : "32-bit float"));
    }

    // The map is ordered by name, then EXTVER, so where several cubes share a name the one with
    // the lowest EXTVER is found.
    const Extension *find(const Keyed &in, const std::string &name) const
    {
        for (const auto &[k, e] : in)
            if (k.first == name) return e;
        return nullptr;
    }

    // Says how to reach one read: `index` is its position within a cube, or 0 for an image of its
    // own. raw means that the stored words need at most a byte swap and the 32768 offset taken
    // off, so read_raw can do it; any other scale goes through CFITSIO.
    static PlaneAt plane_at(const Extension &e, int64_t index)
    {
        PlaneAt at{e.hdu.hdu, index, e.hdu.data, false, false};
        const bool unscaled = e.shape.bscale == 1.0 && e.shape.bzero == 0.0;
        at.unsigned_offset = e.shape.bitpix == SHORT_IMG && e.shape.bscale == 1.0 && e.shape.bzero == 32768.0;
        at.raw = unscaled || at.unsigned_offset;
        return at;
    }

    // Fixes the exposure's size from SCI; the other planes are compared with it afterwards, so
    // this must run before expect_size and check_time_count use the layout.
    void set_size(int64_t rows, int64_t cols, int64_t reads)
    {
        if (rows < 1 || cols < 1) in_.fail("the SCI images are empty");
        if (reads > 32767) in_.fail(std::to_string(reads) + " reads: more than the 32767 an exposure can have");
        if (reads < 2) in_.fail("too few reads: " + std::to_string(reads) + " (a ramp needs the zeroth read and at least one more)");
        layout_.rows = rows, layout_.cols = cols, layout_.reads = reads;
    }

    // FITS lists the fastest axis first, so naxes[1] is the rows and naxes[0] the columns; the
    // message gives rows x columns.
    void expect_size(const Extension &e, int64_t rows, int64_t cols, const std::string &what) const
    {
        if (e.shape.naxes[1] != rows || e.shape.naxes[0] != cols)
            in_.fail("extension " + label(e.hdu) + " is " + std::to_string(e.shape.naxes[1]) + " x " +
                     std::to_string(e.shape.naxes[0]) + " but " + what + " is " + std::to_string(rows) + " x " +
                     std::to_string(cols) + ": reads of different sizes");
    }

    // Takes each plane from one 3-D image, with read k as its k-th slice. TIME alone may also be a
    // vector or a table column with one value per read; these go into read_times and leave its
    // list in layout.planes empty.
    void build_cube()
    {
        layout_.cube = true;
        const Extension *sci = find(cubes_, "SCI");
        if (!sci || sci->hdu.naxis != 3) in_.fail("a cube exposure needs SCI as a 3-D image");
        // The axes run columns, rows, reads: NAXIS1 = 100, NAXIS2 = 200, NAXIS3 = 16 is 16 reads
        // of 200 rows by 100 columns.
        set_size(sci->shape.naxes[1], sci->shape.naxes[0], sci->shape.naxes[2]);
        for (int p = 0; p < READ_PLANES; ++p) {
            const Extension *e = find(cubes_, READ_PLANE_NAMES[p]);
            // A TIME image, when there is one, wins over a table of that name.
            if (!e && p == static_cast<int>(ReadPlane::time) && time_table_) {
                read_time_table();
                continue;
            }
            if (!e) in_.fail(std::string("missing extension ") + READ_PLANE_NAMES[p] + " (a 3-D image of every read)");
            if (e->hdu.naxis == 1) {
                read_time_vector(*e);
                continue;
            }
            expect_size(*e, layout_.rows, layout_.cols, "SCI");
            if (e->shape.naxes[2] != layout_.reads)
                in_.fail("extension " + label(e->hdu) + " holds " + std::to_string(e->shape.naxes[2]) + " reads, SCI " +
                         std::to_string(layout_.reads));
            for (int64_t k = 0; k < layout_.reads; ++k) layout_.planes[p].push_back(plane_at(*e, k));
        }
    }

    void check_time_count(int64_t n, const std::string &what) const
    {
        if (n != layout_.reads)
            in_.fail(what + " holds " + std::to_string(n) + " times for " + std::to_string(layout_.reads) + " reads");
    }

    // The count is checked before the read, so the vector sized by layout.reads is filled
    // completely and never overrun. Pixel numbers start at 1 in CFITSIO.
    void read_time_vector(const Extension &e)
    {
        check_time_count(e.shape.naxes[0], "extension " + label(e.hdu));
        in_.move_to(e.hdu.hdu);
        layout_.read_times.resize(static_cast<size_t>(layout_.reads));
        LONGLONG first = 1;
        int status = 0;
        fits_read_pixll(in_.handle(), TFLOAT, &first, layout_.reads, nullptr, layout_.read_times.data(), nullptr, &status);
        in_.check(status, "cannot read the TIME vector");
    }

    void read_time_table()
    {
        in_.move_to(time_table_);
        int column = 0, status = 0;
        long rows = 0;
        // A writable array, because CFITSIO takes the column name as a non-const pointer.
        char name[] = "TIME";
        fits_get_colnum(in_.handle(), CASEINSEN, name, &column, &status);
        in_.check(status, "the TIME table has no TIME column");
        fits_get_num_rows(in_.handle(), &rows, &status);
        in_.check(status, "cannot read the TIME table");
        check_time_count(rows, "the TIME table");
        layout_.read_times.resize(static_cast<size_t>(layout_.reads));
        fits_read_col(in_.handle(), TFLOAT, column, 1, 1, layout_.reads, nullptr, layout_.read_times.data(), nullptr,
                      &status);
        in_.check(status, "cannot read the TIME column");
        // classify() passes over tables, so the role is given here, once it is known that the
        // table supplies the times.
        for (Extension &e : extensions_)
            if (e.hdu.hdu == time_table_) e.hdu.role = HduRole::read_plane, e.hdu.plane = ReadPlane::time;
    }

    // Puts together an exposure whose reads are separate 2-D images, numbered by EXTVER from 1 for
    // the last read.
    void build_per_read()
    {
        int reads = 0;
        // The highest EXTVER of any plane sets the number of reads, so a gap is found as a missing
        // extension: DQ,4 beside SCI,1 to SCI,3 makes 4 reads and fails on SCI,4.
        for (const auto &[k, e] : per_read_) reads = std::max(reads, k.second);
        // Planes numbered 0 were sorted into results_, so a file that counts its reads from 0 and
        // holds only that one would look empty; it gets a message that says why.
        if (reads == 0 && !results_.empty() && !layout_.processed)
            in_.fail("reads are numbered from EXTVER 1 (the last read); EXTVER 0 is kept for result planes");
        if (reads == 0) in_.fail("no SCI, ERR, DQ or TIME extensions: not an exposure file");
        const Extension *first = per_read_.count({"SCI", 1}) ? per_read_.at({"SCI", 1}) : nullptr;
        if (!first) in_.fail("missing extension SCI,1");
        set_size(first->shape.naxes[1], first->shape.naxes[0], reads);
        for (int p = 0; p < READ_PLANES; ++p)
            for (int64_t k = 0; k < reads; ++k) {
                // Turns the numbering round: with 4 reads, k = 0 is EXTVER 4, the zeroth read, and
                // k = 3 is EXTVER 1, the last.
                const int ver = static_cast<int>(reads - k);
                const auto it = per_read_.find({READ_PLANE_NAMES[p], ver});
                if (it == per_read_.end()) in_.fail(std::string("missing extension ") + READ_PLANE_NAMES[p] + "," + std::to_string(ver));
                expect_size(*it->second, layout_.rows, layout_.cols, "SCI,1");
                layout_.planes[p].push_back(plane_at(*it->second, 0));
            }
    }

    // Result planes belong to a processed file only, never beside reads of
    // a file that does not say it was processed.
    void check_results_and_reads()
    {
        if (results_.empty()) return;
        if (!layout_.processed)
            in_.fail("has " + label(results_.begin()->second->hdu) + " beside its reads: EXTVER 0 is kept for the "
                     "result planes of a processed file, and reads are numbered from EXTVER 1 (the last read)");
        for (const auto &[k, e] : results_) {
            expect_size(*e, layout_.rows, layout_.cols, "SCI");
            // A plane that is absent keeps its entry at 0, which is no HDU number, as CFITSIO
            // counts from 1.
            layout_.result_hdus[result_index(k.first)] = e->hdu.hdu;
        }
    }

    const InputFits &in_;
    ExposureLayout &layout_;
    std::vector<Extension> extensions_;
    Keyed per_read_, cubes_, results_;
    int time_table_ = 0;
};

}  // namespace

// The screen runs before CFITSIO sees the file, and its count of HDUs is the one kept, so later
// loops stay within the headers that were checked. fits_open_diskfile takes the path literally, so
// brackets in a name are not read as CFITSIO's filters.
InputFits::InputFits(const std::string &path) : path_(path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw FileError(path, "no such file");
    if (S_ISDIR(st.st_mode)) throw FileError(path, "is a folder, not a FITS file");
    HeaderScreen screen(path);
    const std::string problem = screen.problem();
    if (!problem.empty()) throw FileError(path, problem);
    hdus_ = screen.hdus();
    int status = 0;
    if (fits_open_diskfile(&f_, path.c_str(), READONLY, &status)) {
        f_ = nullptr;
        throw FileError(path, "not a FITS file (" + cfitsio_text(status) + ")");
    }
    // A second way into the same file, for read_raw: pread takes its own offset, so it neither
    // uses nor moves CFITSIO's position.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        // The destructor does not run for a constructor that throws, so the handle must be closed
        // here.
        fits_close_file(f_, &status);
        throw FileError(path, "cannot be opened");
    }
}

InputFits::~InputFits()
{
    int status = 0;
    if (f_) fits_close_file(f_, &status);
    fits_clear_errmsg();
    if (fd_ >= 0) close(fd_);
}

void InputFits::check(int status, const std::string &doing) const
{
    if (status) fail(doing + ": " + cfitsio_text(status));
}

// Makes `hdu` the current one, counted from 1, and returns its type. Although const, it changes
// the state of the CFITSIO handle that the keyword and pixel readers depend on.
int InputFits::move_to(int hdu) const
{
    int type = 0, status = 0;
    fits_movabs_hdu(f_, hdu, &type, &status);
    check(status, "cannot read HDU " + std::to_string(hdu));
    return type;
}

// An absent keyword is nullopt, not an error; its message is cleared from CFITSIO's stack. Any
// other failure goes to check() and names the keyword.
std::optional<std::string> InputFits::text_key(const char *name) const
{
    char value[FLEN_VALUE] = "";
    int status = 0;
    if (fits_read_key(f_, TSTRING, name, value, nullptr, &status) == KEY_NO_EXIST) {
        fits_clear_errmsg();
        return std::nullopt;
    }
    check(status, std::string("cannot read keyword ") + name);
    return std::string(value);
}

std::optional<double> InputFits::number_key(const char *name) const
{
    double value = 0;
    int status = 0;
    fits_read_key(f_, TDOUBLE, name, &value, nullptr, &status);
    if (status == KEY_NO_EXIST) return fits_clear_errmsg(), std::nullopt;
    if (status) fail(std::string("keyword ") + name + " is not a number");
    // Refused here so that callers can compare and cast the value without testing for NaN or
    // infinity themselves.
    if (!std::isfinite(value)) fail(std::string("keyword ") + name + " is not a finite number");
    return value;
}

std::optional<bool> InputFits::logical_key(const char *name) const
{
    int value = 0, status = 0;
    fits_read_key(f_, TLOGICAL, name, &value, nullptr, &status);
    if (status == KEY_NO_EXIST) return fits_clear_errmsg(), std::nullopt;
    if (status) fail(std::string("keyword ") + name + " is not a logical value (T or F)");
    return value != 0;
}

std::vector<std::string> InputFits::cards() const
{
    int count = 0, status = 0;
    fits_get_hdrspace(f_, &count, nullptr, &status);
    check(status, "cannot read a header");
    std::vector<std::string> cards;
    // Header records are numbered from 1, and the count leaves out END.
    for (int i = 1; i <= count; ++i) {
        char card[FLEN_CARD] = "";
        fits_read_record(f_, i, card, &status);
        check(status, "cannot read a header");
        cards.emplace_back(card);
    }
    return cards;
}

// The settings come first, read from the primary header, because both the scan and the build move
// the handle on and the build needs to know whether the file was processed.
ExposureLayout scan_exposure(const InputFits &in)
{
    ExposureLayout layout;
    in.move_to(1);
    read_settings(in, layout);
    LayoutBuilder builder(in, layout);
    builder.scan();
    builder.build();
    return layout;
}

namespace {
void read_raw(const InputFits &in, const ExposureLayout &layout, const PlaneAt &at, int64_t row0, int64_t rows,
              size_t element, unsigned char *target);
void read_through_cfitsio(const InputFits &in, const ExposureLayout &layout, ReadPlane plane, const PlaneAt &at,
                          int64_t row0, int64_t rows, unsigned char *target);
}  // namespace

// Delivers rows row0 to row0 + rows - 1 of one plane, in the machine's byte order, to rows that
// lie row_stride bytes apart. When that is just the width of a row, the data go straight to dest;
// otherwise they go through `staging`, which the caller keeps between calls to save allocations.
void read_rows(const InputFits &in, const ExposureLayout &layout, ReadPlane plane, int64_t k, int64_t row0,
               int64_t rows, void *dest, ptrdiff_t row_stride, std::vector<unsigned char> &staging)
{
    const size_t element = plane == ReadPlane::dq ? 2 : 4;
    const size_t row_bytes = static_cast<size_t>(layout.cols) * element;
    auto *out = static_cast<unsigned char *>(dest);
    // With one time per read there is no plane on file, so the value is repeated over each row.
    if (plane == ReadPlane::time && !layout.read_times.empty()) {
        const float t = layout.read_times[static_cast<size_t>(k)];
        for (int64_t r = 0; r < rows; ++r)
            std::fill_n(reinterpret_cast<float *>(out + r * row_stride), layout.cols, t);
        return;
    }
    const PlaneAt &at = layout.planes[static_cast<int>(plane)][static_cast<size_t>(k)];
    const bool contiguous = row_stride == static_cast<ptrdiff_t>(row_bytes);
    if (!contiguous) staging.resize(static_cast<size_t>(rows) * row_bytes);
    unsigned char *target = contiguous ? out : staging.data();
    if (at.raw) read_raw(in, layout, at, row0, rows, element, target);
    else read_through_cfitsio(in, layout, plane, at, row0, rows, target);
    if (!contiguous)
        for (int64_t r = 0; r < rows; ++r) std::memcpy(out + r * row_stride, staging.data() + r * row_bytes, row_bytes);
}

// True where read_rows uses only memory or pread for this plane, and so leaves the CFITSIO handle
// and its current HDU alone. The two tests must follow the same order as in read_rows: with times
// per read, the TIME list in planes is empty and cannot be indexed.
bool read_needs_no_cfitsio(const ExposureLayout &layout, ReadPlane plane, int64_t k)
{
    if (plane == ReadPlane::time && !layout.read_times.empty()) return true;
    return layout.planes[static_cast<int>(plane)][static_cast<size_t>(k)].raw;
}

namespace {

[[noreturn]] void flags_too_large(const InputFits &in)
{
    in.fail("extension DQ holds flag values above 32767, more than a 16-bit flag word holds");
}

// Unsigned 16-bit flag words (stored with BZERO 32768) as the signed words
// of the same value; value = stored + 32768 fits a signed word only when the
// stored word is negative.
void remove_unsigned_offset(const InputFits &in, unsigned char *words, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, words + 2 * i, 2);
        // Flipping the top bit takes off the offset: the stored word 0x8001 is -32767, and adding
        // 32768 gives 1, the word 0x0001. A stored 0x0000 stands for 32768, which no signed word
        // holds, so it is refused. The words must be in the machine's order by now.
        if (!(v & 0x8000)) flags_too_large(in);
        v ^= 0x8000;
        std::memcpy(words + 2 * i, &v, 2);
    }
}

// The stored bytes, big-endian, read straight to their place and put in
// the machine's order there.
void read_raw(const InputFits &in, const ExposureLayout &layout, const PlaneAt &at, int64_t row0, int64_t rows,
              size_t element, unsigned char *target)
{
    const size_t bytes = static_cast<size_t>(rows * layout.cols) * element;
    // Skips whole slices, then rows: in a cube of 200 x 100 floats, row 10 of slice 2 starts (2 *
    // 200 + 10) * 100 * 4 = 164000 bytes into the data.
    const int64_t from = at.data + ((at.index * layout.rows + row0) * layout.cols) * static_cast<int64_t>(element);
    // pread may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from what it has; 0 means the file has ended.
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = pread(in.fd(), target + done, bytes - done, from + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) in.fail("is truncated: its image data end early");
        done += static_cast<size_t>(n);
    }
    swap_bytes(target, target, bytes / element, element);
    if (at.unsigned_offset) remove_unsigned_offset(in, target, bytes / 2);
}

// For planes with a scale that read_raw does not handle: CFITSIO applies BSCALE and BZERO and
// converts to the wanted type.
void read_through_cfitsio(const InputFits &in, const ExposureLayout &layout, ReadPlane plane, const PlaneAt &at,
                          int64_t row0, int64_t rows, unsigned char *target)
{
    in.move_to(at.hdu);
    // CFITSIO counts from 1 in the order column, row, slice. A 2-D image uses only the first two.
    LONGLONG first[3] = {1, row0 + 1, at.index + 1};
    int status = 0;
    // No null value: the stored bits arrive unchanged, NaNs included.
    fits_read_pixll(in.handle(), plane == ReadPlane::dq ? TSHORT : TFLOAT, first, rows * layout.cols, nullptr, target,
                    nullptr, &status);
    // Tested before check(), so that flags out of range get their own message and not CFITSIO's
    // overflow text.
    if (status == NUM_OVERFLOW && plane == ReadPlane::dq) flags_too_large(in);
    in.check(status, "cannot read image data");
}

// Rows [rows.first, rows.first + rows.count) of the plane of read k.
template <typename T>
Plane<T> read_plane_rows(const InputFits &in, const ExposureLayout &layout, ReadPlane plane, int64_t k, RowRange rows,
                         std::vector<unsigned char> &staging)
{
    Plane<T> p(static_cast<int>(rows.count), static_cast<int>(layout.cols));
    // The stride equals the width of a row, so read_rows writes straight into the plane and leaves
    // `staging` untouched.
    read_rows(in, layout, plane, k, rows.first, rows.count, p.pixels.data(),
              static_cast<ptrdiff_t>(layout.cols * sizeof(T)), staging);
    return p;
}

// Those rows of a single 2-D plane of the exposure's size, as stored in its HDU.
template <typename T>
Plane<T> single_plane(const InputFits &in, const ExposureLayout &layout, int hdu, int datatype, RowRange rows)
{
    in.move_to(hdu);
    Plane<T> p(static_cast<int>(rows.count), static_cast<int>(layout.cols));
    // Starts at column 1 of the first wanted row; as the plane is as wide as the image, the pixels
    // that follow fill it row by row.
    LONGLONG first[2] = {1, rows.first + 1};
    int status = 0;
    fits_read_pixll(in.handle(), datatype, first, static_cast<LONGLONG>(p.pixels.size()), nullptr, p.pixels.data(),
                    nullptr, &status);
    in.check(status, "cannot read image data");
    return p;
}

std::optional<Results> read_results(const InputFits &in, const ExposureLayout &layout, RowRange rows)
{
    const auto &h = layout.result_hdus;
    // All or nothing: one missing plane, marked by a 0, and the file counts as having no results.
    if (std::count(h.begin(), h.end(), 0)) return std::nullopt;
    // The HDUs are stored in the order of RESULT_PLANE_NAMES, the fields of Results in another, so
    // TIME comes from entry 4 between ERR and DQ. Changing either order means changing these
    // indices.
    return Results{single_plane<float>(in, layout, h[0], TFLOAT, rows), single_plane<float>(in, layout, h[1], TFLOAT, rows),
                   single_plane<float>(in, layout, h[4], TFLOAT, rows), single_plane<int16_t>(in, layout, h[2], TSHORT, rows),
                   single_plane<int16_t>(in, layout, h[3], TSHORT, rows)};
}

// Finds the five truth planes by name among 2-D images. A missing plane or one of another size
// gives nullopt and no error, since the exposure can be read without them. Where a name occurs
// twice, the later HDU is used.
std::optional<Truth> read_truth(const InputFits &in, const ExposureLayout &layout, RowRange rows)
{
    static const char *names[] = {"TRUERATE", "JUMPREAD", "JUMPSIZE", "SPIKREAD", "SPIKSIZE"};
    int hdus[5] = {};
    for (const InputHdu &e : layout.extensions)
        for (int i = 0; i < 5; ++i)
            if (e.name == names[i] && e.naxis == 2) hdus[i] = e.hdu;
    if (std::count(std::begin(hdus), std::end(hdus), 0)) return std::nullopt;
    for (int hdu : hdus) {
        in.move_to(hdu);
        LONGLONG naxes[2] = {0, 0};
        int status = 0;
        fits_get_img_sizell(in.handle(), 2, naxes, &status);
        if (status || naxes[0] != layout.cols || naxes[1] != layout.rows) return std::nullopt;
    }
    return Truth{single_plane<float>(in, layout, hdus[0], TFLOAT, rows),
                 single_plane<int16_t>(in, layout, hdus[1], TSHORT, rows),
                 single_plane<float>(in, layout, hdus[2], TFLOAT, rows),
                 single_plane<int16_t>(in, layout, hdus[3], TSHORT, rows),
                 single_plane<float>(in, layout, hdus[4], TFLOAT, rows)};
}

}  // namespace

// ORs the flags of every read into one plane, a strip of at most PLANE_ROWS rows at a time, so
// that besides the result planes only one strip of one read is in memory. The order of the reads
// does not matter for an OR.
ResultFlags read_result_flags(const std::string &path)
{
    InputFits in(path);
    const ExposureLayout layout = scan_exposure(in);
    ResultFlags f{layout.settings, read_results(in, layout, {0, layout.rows}), Plane<int16_t>(static_cast<int>(layout.rows),
                                                                           static_cast<int>(layout.cols))};
    // Leaves the union at its full size with every flag 0 when there are no results.
    if (!f.results) return f;
    std::vector<int16_t> strip;
    std::vector<unsigned char> staging;
    for (int64_t row0 = 0; row0 < layout.rows; row0 += PLANE_ROWS) {
        // The last strip is shorter when the rows do not divide evenly.
        const int64_t rows = std::min<int64_t>(PLANE_ROWS, layout.rows - row0);
        strip.resize(static_cast<size_t>(rows * layout.cols));
        int16_t *all = f.union_of_flags.pixels.data() + row0 * layout.cols;
        for (int64_t k = 0; k < layout.reads; ++k) {
            read_rows(in, layout, ReadPlane::dq, k, row0, rows, strip.data(),
                      static_cast<ptrdiff_t>(layout.cols * sizeof(int16_t)), staging);
            or_words(all, strip.data(), static_cast<int64_t>(strip.size()));
        }
    }
    return f;
}

ExposureFile read_exposure_rows(const InputFits &in, const ExposureLayout &layout, RowRange rows)
{
    ExposureFile file;
    file.units_in_header = layout.units_in_header;
    Exposure &e = file.exposure;
    e.settings = layout.settings;
    // The planes hold only the wanted rows, numbered from 0, so rows.first in the file is row 0
    // here, for the results and the truth as well.
    e.rows = static_cast<int>(rows.count), e.cols = static_cast<int>(layout.cols);
    std::vector<unsigned char> staging;
    for (int64_t g = 0; g < layout.reads; ++g) {
        const int64_t k = layout.reads - 1 - g;  // the file's groups, last read first
        e.reads.push_back(Read{read_plane_rows<float>(in, layout, ReadPlane::sci, k, rows, staging),
                               read_plane_rows<float>(in, layout, ReadPlane::err, k, rows, staging),
                               read_plane_rows<float>(in, layout, ReadPlane::time, k, rows, staging),
                               read_plane_rows<int16_t>(in, layout, ReadPlane::dq, k, rows, staging)});
    }
    file.results = read_results(in, layout, rows);
    file.truth = read_truth(in, layout, rows);
    return file;
}

ExposureFile read_exposure_file(const std::string &path)
{
    InputFits in(path);
    const ExposureLayout layout = scan_exposure(in);
    return read_exposure_rows(in, layout, {0, layout.rows});
}

}  // namespace cli
