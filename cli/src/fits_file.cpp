#include "fits_file.h"

#include <fitsio.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

namespace cli {
namespace {

std::string cfitsio_text(int status)
{
    char text[FLEN_STATUS] = "";
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return text;
}

// Reading: an open input file, closed whatever happens.
class InputFits {
public:
    explicit InputFits(const std::string &path) : path_(path)
    {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) throw FileError(path, "no such file");
        if (S_ISDIR(st.st_mode)) throw FileError(path, "is a folder, not a FITS file");
        int status = 0;
        if (fits_open_diskfile(&f_, path.c_str(), READONLY, &status))
            throw FileError(path, "not a FITS file (" + cfitsio_text(status) + ")");
    }
    ~InputFits()
    {
        int status = 0;
        if (f_) fits_close_file(f_, &status);
    }
    InputFits(const InputFits &) = delete;
    InputFits &operator=(const InputFits &) = delete;

    [[noreturn]] void fail(const std::string &what) const { throw FileError(path_, what); }
    void check(int status, const std::string &doing) const
    {
        if (status) fail(doing + ": " + cfitsio_text(status));
    }

    int hdu_count() const
    {
        int n = 0, status = 0;
        fits_get_num_hdus(f_, &n, &status);
        check(status, "cannot count its HDUs");
        return n;
    }
    int move_to(int hdu) const
    {
        int type = 0, status = 0;
        fits_movabs_hdu(f_, hdu, &type, &status);
        check(status, "cannot read HDU " + std::to_string(hdu));
        return type;
    }

    // A keyword's value as text, or nothing when the keyword is absent.
    std::optional<std::string> text_key(const char *name) const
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
    std::optional<double> number_key(const char *name) const
    {
        double value = 0;
        int status = 0;
        fits_read_key(f_, TDOUBLE, name, &value, nullptr, &status);
        if (status == KEY_NO_EXIST) return fits_clear_errmsg(), std::nullopt;
        if (status) fail(std::string("keyword ") + name + " is not a number");
        return value;
    }
    std::optional<bool> logical_key(const char *name) const
    {
        int value = 0, status = 0;
        fits_read_key(f_, TLOGICAL, name, &value, nullptr, &status);
        if (status == KEY_NO_EXIST) return fits_clear_errmsg(), std::nullopt;
        if (status) fail(std::string("keyword ") + name + " is not a logical value (T or F)");
        return value != 0;
    }

    struct ImageShape {
        int bitpix, naxis;
        long naxes[3];
    };
    ImageShape shape() const
    {
        ImageShape s{0, 0, {0, 0, 0}};
        int status = 0;
        fits_get_img_equivtype(f_, &s.bitpix, &status);
        fits_get_img_dim(f_, &s.naxis, &status);
        if (s.naxis >= 1 && s.naxis <= 3) fits_get_img_size(f_, s.naxis, s.naxes, &status);
        check(status, "cannot read an image's size");
        return s;
    }

    template <typename T>
    Plane<T> read_plane(int datatype, int rows, int cols) const
    {
        Plane<T> plane(rows, cols);
        long first[2] = {1, 1};
        int status = 0;
        // No null value: the stored bits arrive unchanged, NaNs included.
        fits_read_pix(f_, datatype, first, static_cast<LONGLONG>(plane.pixels.size()), nullptr,
                      plane.pixels.data(), nullptr, &status);
        check(status, "cannot read image data");
        return plane;
    }

    const std::string &path() const { return path_; }

private:
    std::string path_;
    fitsfile *f_ = nullptr;
};

template <typename E>
E parse_choice(const InputFits &in, const char *name, const std::string &value,
               const std::vector<std::pair<std::string, E>> &choices)
{
    std::string names;
    for (const auto &[text, code] : choices) {
        if (value == text) return code;
        names += (names.empty() ? "" : ", ") + text;
    }
    in.fail(std::string("keyword ") + name + " = '" + value + "' is not one of " + names);
}

int whole_number_key(const InputFits &in, const char *name, double value, int low, int high)
{
    if (value != std::floor(value) || value < low || value > high)
        in.fail(std::string("keyword ") + name + " must be a whole number from " + std::to_string(low) +
                " to " + std::to_string(high));
    return static_cast<int>(value);
}

void read_settings(const InputFits &in, ExposureFile &file)
{
    Settings &s = file.exposure.settings;
    if (auto v = in.text_key(key::readout))
        s.readout = parse_choice<Readout>(in, key::readout, *v, {{"MULTI", Readout::multi}, {"SINGLE", Readout::single}});
    if (auto v = in.text_key(key::units)) {
        s.units = parse_choice<Units>(in, key::units, *v, {{"COUNTS", Units::counts}, {"RATE", Units::rate}});
        file.units_in_header = true;
    }
    if (auto v = in.number_key(key::threshold)) {
        if (!(*v >= 0.0) || !std::isfinite(*v)) in.fail(std::string("keyword ") + key::threshold + " must be 0 or above");
        s.threshold = static_cast<float>(*v);
    }
    if (auto v = in.number_key(key::reject_first)) s.reject_first = whole_number_key(in, key::reject_first, *v, 0, 32767);
    if (auto v = in.logical_key(key::zread_switch)) s.zread_switch = *v;
    if (auto v = in.number_key(key::zread_time)) s.zread_time = *v;
}

// The extensions this tool knows, by name: element type and role.
struct PlaneKind {
    int bitpix;
    bool per_read;  // one per read (EXTVER g + 1), or a single plane
};

const std::map<std::string, PlaneKind> &known_planes()
{
    static const std::map<std::string, PlaneKind> kinds = {
        {"SCI", {FLOAT_IMG, true}},       {"ERR", {FLOAT_IMG, true}},      {"DQ", {SHORT_IMG, true}},
        {"TIME", {FLOAT_IMG, true}},      {"SAMP", {SHORT_IMG, false}},    {"TRUERATE", {FLOAT_IMG, false}},
        {"JUMPREAD", {SHORT_IMG, false}}, {"JUMPSIZE", {FLOAT_IMG, false}}, {"SPIKREAD", {SHORT_IMG, false}},
        {"SPIKSIZE", {FLOAT_IMG, false}},
    };
    return kinds;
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

// An image extension found in the file, before its data are read.
struct Found {
    int hdu, rows, cols;
};
using Key = std::pair<std::string, int>;  // EXTNAME, EXTVER

std::string label(const Key &k) { return k.first + "," + std::to_string(k.second); }

std::map<Key, Found> scan_extensions(const InputFits &in)
{
    std::map<Key, Found> found;
    const int hdus = in.hdu_count();
    for (int hdu = 2; hdu <= hdus; ++hdu) {
        if (in.move_to(hdu) != IMAGE_HDU) continue;
        auto name = in.text_key("EXTNAME");
        if (!name) continue;
        auto kind = known_planes().find(*name);
        if (kind == known_planes().end()) continue;
        const auto ver = in.number_key("EXTVER");
        const Key k{*name, ver ? static_cast<int>(*ver) : 1};  // EXTVER defaults to 1
        auto [it, fresh] = found.emplace(k, Found{hdu, 0, 0});
        if (!fresh)
            in.fail("duplicated extension " + label(k) + " (HDUs " + std::to_string(it->second.hdu) + " and " +
                    std::to_string(hdu) + ")");
        const auto s = in.shape();
        if (s.naxis != 2)
            in.fail("extension " + label(k) + " has " + std::to_string(s.naxis) + " axes, not 2");
        if (s.bitpix != kind->second.bitpix)
            in.fail("extension " + label(k) + " holds " + bitpix_name(s.bitpix) + " data, not " +
                    bitpix_name(kind->second.bitpix));
        if (s.naxes[0] > PLANE_COLS || s.naxes[1] > PLANE_ROWS)
            in.fail("extension " + label(k) + " is " + std::to_string(s.naxes[1]) + " x " +
                    std::to_string(s.naxes[0]) + " (rows x columns): more than 256 rows or columns");
        it->second.rows = static_cast<int>(s.naxes[1]);
        it->second.cols = static_cast<int>(s.naxes[0]);
    }
    return found;
}

int count_reads(const InputFits &in, const std::map<Key, Found> &found)
{
    int reads = 0;
    for (const auto &[k, f] : found)
        if (known_planes().at(k.first).per_read && k.second > reads) reads = k.second;
    if (reads == 0) in.fail("no SCI, ERR, DQ or TIME extensions: not an exposure file");
    if (reads > 32767) in.fail("EXTVER " + std::to_string(reads) + " is beyond the 32767 reads an exposure can have");
    for (const auto &[k, f] : found)
        if (known_planes().at(k.first).per_read && k.second < 0) in.fail("extension " + label(k) + " has a negative EXTVER");
    for (int ver = 1; ver <= reads; ++ver)
        for (const char *name : {"SCI", "ERR", "DQ", "TIME"})
            if (!found.count({name, ver})) in.fail("missing extension " + label({name, ver}));
    if (reads < 2)
        in.fail("too few reads: 1 (a ramp needs the zeroth read and at least one more)");
    return reads;
}

void check_sizes(const InputFits &in, const std::map<Key, Found> &found, int rows, int cols)
{
    if (rows < 1 || cols < 1) in.fail("extension SCI,1 is empty");
    for (const auto &[k, f] : found)
        if (f.rows != rows || f.cols != cols)
            in.fail("extension " + label(k) + " is " + std::to_string(f.rows) + " x " + std::to_string(f.cols) +
                    " but SCI,1 is " + std::to_string(rows) + " x " + std::to_string(cols) +
                    ": reads of different sizes");
}

class PlaneReader {
public:
    PlaneReader(const InputFits &in, const std::map<Key, Found> &found, int rows, int cols)
        : in_(in), found_(found), rows_(rows), cols_(cols) {}
    bool has(const std::string &name, int ver) const { return found_.count({name, ver}) != 0; }
    Plane<float> floats(const std::string &name, int ver) const { return read<float>(name, ver, TFLOAT); }
    Plane<int16_t> shorts(const std::string &name, int ver) const { return read<int16_t>(name, ver, TSHORT); }

private:
    template <typename T>
    Plane<T> read(const std::string &name, int ver, int datatype) const
    {
        in_.move_to(found_.at({name, ver}).hdu);
        return in_.read_plane<T>(datatype, rows_, cols_);
    }
    const InputFits &in_;
    const std::map<Key, Found> &found_;
    int rows_, cols_;
};

void read_results(const PlaneReader &planes, ExposureFile &file)
{
    for (const char *name : {"SCI", "ERR", "DQ", "SAMP", "TIME"})
        if (!planes.has(name, 0)) return;
    file.results = Results{planes.floats("SCI", 0), planes.floats("ERR", 0), planes.floats("TIME", 0),
                           planes.shorts("DQ", 0), planes.shorts("SAMP", 0)};
}

void read_truth(const PlaneReader &planes, ExposureFile &file)
{
    for (const char *name : {"TRUERATE", "JUMPREAD", "JUMPSIZE", "SPIKREAD", "SPIKSIZE"})
        if (!planes.has(name, 1)) return;
    file.truth = Truth{planes.floats("TRUERATE", 1), planes.shorts("JUMPREAD", 1), planes.floats("JUMPSIZE", 1),
                       planes.shorts("SPIKREAD", 1), planes.floats("SPIKSIZE", 1)};
}

// Writing: a FITS file formed in memory.
class MemoryFits {
public:
    MemoryFits() : size_(2880 * 16), buffer_(std::malloc(size_))
    {
        if (!buffer_) throw std::bad_alloc();
        int status = 0;
        fits_create_memfile(&f_, &buffer_, &size_, 2880 * 64, std::realloc, &status);
        check(status);
        fits_create_img(f_, BYTE_IMG, 0, nullptr, &status);
        check(status);
    }
    ~MemoryFits()
    {
        int status = 0;
        if (f_) fits_close_file(f_, &status);
        std::free(buffer_);
    }
    MemoryFits(const MemoryFits &) = delete;
    MemoryFits &operator=(const MemoryFits &) = delete;

    void text(const char *name, const std::string &value, const char *comment)
    {
        int status = 0;
        fits_update_key(f_, TSTRING, name, const_cast<char *>(value.c_str()), comment, &status);
        check(status);
    }
    void number(const char *name, double value, const char *comment)
    {
        int status = 0;
        fits_update_key(f_, TDOUBLE, name, &value, comment, &status);
        check(status);
    }
    void integer(const char *name, int value, const char *comment)
    {
        int status = 0;
        fits_update_key(f_, TINT, name, &value, comment, &status);
        check(status);
    }
    void logical(const char *name, bool value, const char *comment)
    {
        int status = 0, v = value ? 1 : 0;
        fits_update_key(f_, TLOGICAL, name, &v, comment, &status);
        check(status);
    }

    void image(const char *name, int ver, const Plane<float> &plane) { add(name, ver, FLOAT_IMG, TFLOAT, plane); }
    void image(const char *name, int ver, const Plane<int16_t> &plane) { add(name, ver, SHORT_IMG, TSHORT, plane); }

    // Closes the file and hands over its bytes.
    std::vector<unsigned char> finish()
    {
        LONGLONG head = 0, data = 0, end = 0;
        int status = 0;
        fits_get_hduaddrll(f_, &head, &data, &end, &status);
        fits_close_file(f_, &status);
        f_ = nullptr;
        check(status);
        const auto *bytes = static_cast<const unsigned char *>(buffer_);
        return std::vector<unsigned char>(bytes, bytes + end);
    }

private:
    static void check(int status)
    {
        if (status) throw std::runtime_error("cannot form the FITS file: " + cfitsio_text(status));
    }
    template <typename T>
    void add(const char *name, int ver, int bitpix, int datatype, const Plane<T> &plane)
    {
        long naxes[2] = {plane.cols, plane.rows};
        int status = 0;
        fits_create_img(f_, bitpix, 2, naxes, &status);
        check(status);
        text("EXTNAME", name, "plane name");
        integer("EXTVER", ver, ver == 0 ? "0: result of the step" : "stack group + 1 (1 = last read)");
        fits_write_img(f_, datatype, 1, static_cast<LONGLONG>(plane.pixels.size()),
                       const_cast<T *>(plane.pixels.data()), &status);
        check(status);
    }

    size_t size_;
    void *buffer_;
    fitsfile *f_ = nullptr;
};

void write_settings(MemoryFits &fits, const Settings &s)
{
    fits.text(key::readout, readout_name(s.readout), "readout mode: MULTI (processed) or SINGLE");
    fits.text(key::units, units_name(s.units), "units of SCI and ERR: COUNTS or RATE");
    // Written in double precision so that the float value reads back exactly.
    fits.number(key::threshold, s.threshold, "rejection threshold, sigma (0: default 4)");
    fits.integer(key::reject_first, s.reject_first, "samples after the zeroth read rejected");
    fits.logical(key::zread_switch, s.zread_switch, "zeroth-read substitution enabled");
    fits.number(key::zread_time, s.zread_time, "time given to substituted pixels, s");
}

void write_reads(MemoryFits &fits, const Exposure &exposure)
{
    for (size_t g = 0; g < exposure.reads.size(); ++g) {
        const Read &read = exposure.reads[g];
        const int ver = static_cast<int>(g) + 1;
        fits.image("SCI", ver, read.sci);
        fits.image("ERR", ver, read.err);
        fits.image("DQ", ver, read.dq);
        fits.image("TIME", ver, read.time);
    }
}

}  // namespace

ExposureFile read_exposure_file(const std::string &path)
{
    InputFits in(path);
    ExposureFile file;
    in.move_to(1);
    read_settings(in, file);
    const auto found = scan_extensions(in);
    const int reads = count_reads(in, found);
    const Found &first = found.at({"SCI", 1});
    check_sizes(in, found, first.rows, first.cols);

    Exposure &e = file.exposure;
    e.rows = first.rows;
    e.cols = first.cols;
    PlaneReader planes(in, found, e.rows, e.cols);
    for (int ver = 1; ver <= reads; ++ver)
        e.reads.push_back(Read{planes.floats("SCI", ver), planes.floats("ERR", ver), planes.floats("TIME", ver),
                               planes.shorts("DQ", ver)});
    read_results(planes, file);
    read_truth(planes, file);
    return file;
}

std::vector<unsigned char> exposure_file_bytes(const Exposure &exposure, const Truth *truth)
{
    MemoryFits fits;
    write_settings(fits, exposure.settings);
    write_reads(fits, exposure);
    if (truth) {
        fits.image("TRUERATE", 1, truth->rate);
        fits.image("JUMPREAD", 1, truth->jump_read);
        fits.image("JUMPSIZE", 1, truth->jump_size);
        fits.image("SPIKREAD", 1, truth->spike_read);
        fits.image("SPIKSIZE", 1, truth->spike_size);
    }
    return fits.finish();
}

std::vector<unsigned char> result_file_bytes(const Exposure &exposure, const RunOutcome &outcome)
{
    MemoryFits fits;
    write_settings(fits, exposure.settings);
    fits.number(key::threshold, outcome.threshold_used, "rejection threshold used, sigma");
    fits.logical(key::step_performed, outcome.step_performed, "the step was performed");
    fits.integer(key::result, outcome.result, "do_cridcalc result: 0 success, 1 failure");
    const Results &r = outcome.results;
    fits.image("SCI", 0, r.sci);
    fits.image("ERR", 0, r.err);
    fits.image("DQ", 0, r.dq);
    fits.image("SAMP", 0, r.samp);
    fits.image("TIME", 0, r.time);
    write_reads(fits, exposure);
    return fits.finish();
}

}  // namespace cli
