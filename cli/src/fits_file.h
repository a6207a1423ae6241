// Exposure files: where their planes lie, read with every check a bad file
// needs, in strips of rows or whole.
//
// Two layouts are read, told apart by shape. Per read: SCI, ERR, DQ and TIME
// as 2-D images, one of each per read, EXTVER 1 the last read to EXTVER N the
// zeroth read. Cubes: SCI, ERR, DQ and TIME as one 3-D image each, NAXIS3 the
// reads in time order (first plane the zeroth read); TIME may instead hold
// one time per read, as a 1-D image or a table column. EXTVER 0 is kept for
// the result planes of a processed file.
#ifndef CRIDCALC_CLI_FITS_FILE_H
#define CRIDCALC_CLI_FITS_FILE_H

#include <fitsio.h>

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exposure.h"

namespace cli {

// A problem with a file named by the user; the text names the file.
struct FileError : std::runtime_error {
    FileError(const std::string &path, const std::string &what) : std::runtime_error(path + ": " + what) {}
};

// What a simulation injected, stored beside the reads so that a run can be
// scored. Reads are named by their EXTVER (g + 1); 0 means none.
struct Truth {
    Plane<float> rate;         // TRUERATE: counts per second
    Plane<int16_t> jump_read;  // JUMPREAD
    Plane<float> jump_size;    // JUMPSIZE: counts added from that read on
    Plane<int16_t> spike_read; // SPIKREAD
    Plane<float> spike_size;   // SPIKSIZE: counts added to that read only, signed
};

struct ExposureFile {
    Exposure exposure;
    bool units_in_header = false;   // DATAUNIT present (otherwise the default, counts)
    std::optional<Results> results; // the result planes of a file that cridcalc run wrote
    std::optional<Truth> truth;     // present in files that cridcalc simulate wrote
};

// Names of the primary-header keywords that carry the settings and the run.
namespace key {
inline constexpr const char *readout = "READMODE";
inline constexpr const char *units = "DATAUNIT";
inline constexpr const char *threshold = "CRTHRESH";
inline constexpr const char *reject_first = "CRREJFST";
inline constexpr const char *zread_switch = "ZREADSW";
inline constexpr const char *zread_time = "ZREADTIM";
inline constexpr const char *step_performed = "CRSTEP";
inline constexpr const char *result = "CRRESULT";
}  // namespace key

// The four planes of every read, in the order of ExposureLayout::planes.
enum class ReadPlane { sci, err, dq, time };
inline constexpr int READ_PLANES = 4;
inline constexpr const char *READ_PLANE_NAMES[READ_PLANES] = {"SCI", "ERR", "DQ", "TIME"};

// The result planes, in the order a result file holds them (EXTVER 0).
inline constexpr int RESULT_PLANES = 5;
inline constexpr const char *RESULT_PLANE_NAMES[RESULT_PLANES] = {"SCI", "ERR", "DQ", "SAMP", "TIME"};

// One read's plane in the file: its HDU (1 = primary) and, in a cube, its
// index along NAXIS3; where its HDU's data start, and whether they are
// stored unscaled (or, for flags, with astropy's unsigned offset) so that
// their bytes can be read straight into memory.
struct PlaneAt {
    int hdu = 0;
    int64_t index = 0;
    int64_t data = 0;
    bool raw = false;
    bool unsigned_offset = false;  // BZERO 32768 on 16-bit integers
};

// What an extension of the input is to the tool.
enum class HduRole { read_plane, result_plane, other };

struct InputHdu {
    int hdu = 0;
    HduRole role = HduRole::other;
    ReadPlane plane = ReadPlane::sci;  // of a read plane
    std::string name;                  // EXTNAME, upper case
    int ver = 1;                       // EXTVER (1 when absent)
    int naxis = 0;
    int64_t head = 0, data = 0, end = 0;  // byte offsets: header, data, next HDU
};

struct ExposureLayout {
    Settings settings;
    bool units_in_header = false;
    bool processed = false;  // carries the result keywords or result planes
    bool cube = false;
    int64_t rows = 0, cols = 0, reads = 0;
    std::array<std::vector<PlaneAt>, READ_PLANES> planes;  // [plane][k], read k in time order
    std::vector<float> read_times;  // one per read in time order, when TIME holds one value per read
    std::array<int, RESULT_PLANES> result_hdus{};  // HDUs of the result planes, 0 when absent
    std::vector<InputHdu> extensions;  // every extension, in file order
    int64_t file_size = 0;
};

// An open input file, closed whatever happens. Every failure throws a
// FileError naming the file.
class InputFits {
public:
    explicit InputFits(const std::string &path);
    ~InputFits();
    InputFits(const InputFits &) = delete;
    InputFits &operator=(const InputFits &) = delete;

    [[noreturn]] void fail(const std::string &what) const { throw FileError(path_, what); }
    void check(int status, const std::string &doing) const;
    const std::string &path() const { return path_; }
    fitsfile *handle() const { return f_; }
    int fd() const { return fd_; }  // the same file, for reading bytes straight

    int hdu_count() const { return hdus_; }
    int move_to(int hdu) const;  // returns the HDU's type
    std::optional<std::string> text_key(const char *name) const;
    std::optional<double> number_key(const char *name) const;  // finite numbers only
    std::optional<bool> logical_key(const char *name) const;
    // The header's cards, as stored (END excluded).
    std::vector<std::string> cards() const;

private:
    std::string path_;
    fitsfile *f_ = nullptr;
    int fd_ = -1;
    int hdus_ = 0;
};

// Finds the exposure's layout and settings and checks them, the data's size
// against the file's included.
ExposureLayout scan_exposure(const InputFits &in);

// Reads rows [row0, row0 + rows), every column, of one read's plane (k in
// time order) into dest, whose rows lie row_stride bytes apart. The stored
// bits arrive unchanged, NaNs included. `staging` is scratch space kept
// between calls.
void read_rows(const InputFits &in, const ExposureLayout &layout, ReadPlane plane, int64_t k, int64_t row0,
               int64_t rows, void *dest, ptrdiff_t row_stride, std::vector<unsigned char> &staging);

// Whether read_rows reads that plane without CFITSIO (stored unscaled, or
// times from a vector or table): such reads may run on several threads at
// once, while the file's CFITSIO handle serves one thread at a time.
bool read_needs_no_cfitsio(const ExposureLayout &layout, ReadPlane plane, int64_t k);

// What a picture of a result file needs: its settings, its result planes
// (none when it holds none) and, per pixel, the union of every read's
// flags, read a strip of rows at a time: the reads' other planes are never
// held, so a picture of a large exposure takes memory for five planes.
struct ResultFlags {
    Settings settings;
    std::optional<Results> results;
    Plane<int16_t> union_of_flags;
};
ResultFlags read_result_flags(const std::string &path);

// Rows [first, first + count) of an exposure's planes.
struct RowRange {
    int64_t first, count;
};

// Those rows of every plane of an opened exposure file, its reads, results
// and truth, as an exposure of count rows (inspect reads a pixel's row).
ExposureFile read_exposure_rows(const InputFits &in, const ExposureLayout &layout, RowRange rows);

// Reads and checks a whole exposure file into memory (demo).
ExposureFile read_exposure_file(const std::string &path);

}  // namespace cli

#endif
