// The tool's side of the file layer (cridcalc/files.h): exposure and
// result files read into the tool's planes, and its outputs written the
// layer's way. Every refusal of the layer becomes a FileError naming the
// file.
#ifndef CRIDCALC_CLI_EXPOSURE_FILE_H
#define CRIDCALC_CLI_EXPOSURE_FILE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cridcalc/files.h"
#include "exposure.h"
#include "file_error.h"
#include "simulate.h"

namespace cli {

// Throws the layer's refusal, when there is one.
void check(int32_t status, const cridcalc_files_outcome &outcome, const std::vector<std::string> &names = {});

// The tool's settings for the interface's, and back.
Settings tool_settings(const cridcalc_settings &settings);

// An open exposure or result file, closed whatever happens.
class OpenFile {
public:
    explicit OpenFile(const std::string &path, uint32_t flags = 0);
    ~OpenFile() { cridcalc_file_close(f_); }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    const cridcalc_file_info &info() const { return info_; }
    const std::string &path() const { return path_; }
    // Rows [row0, row0 + rows) of one plane (CRIDCALC_FILE_*) into `into`,
    // rows of every column after one another.
    template <typename T>
    void read(int32_t plane, int64_t k, int64_t row0, int64_t rows, Plane<T> &into) const
    {
        cridcalc_files_outcome o;
        check(cridcalc_file_read_rows(f_, plane, k, row0, rows, into.pixels.data(),
                                      static_cast<ptrdiff_t>(into.cols * sizeof(T)), &o),
              o);
    }

private:
    std::string path_;
    cridcalc_file *f_ = nullptr;
    cridcalc_file_info info_{};
};

struct ExposureFile {
    Exposure exposure;
    bool units_in_header = false;   // DATAUNIT present (otherwise the default, counts)
    std::optional<Results> results; // the result planes of a file that cridcalc run wrote
    std::optional<Truth> truth;     // present in files that cridcalc simulate wrote
};

// Rows [first, first + count) of an exposure's planes.
struct RowRange {
    int64_t first, count;
};

// Those rows of every plane of an opened file, its reads, results and
// truth, as an exposure of count rows (inspect reads a pixel's row).
ExposureFile read_exposure_rows(const OpenFile &file, RowRange rows);

// Reads a whole exposure file into memory (demo).
ExposureFile read_exposure_file(const std::string &path);

// What a picture of a result file needs: its settings, its result planes
// (none when it holds none) and, per pixel, the union of every read's flags.
struct ResultFlags {
    Settings settings;
    std::optional<Results> results;
    Plane<int16_t> union_of_flags;
};
ResultFlags read_result_flags(const std::string &path);

// The rows of an exposure to write, a strip at a time: sets every read's
// planes of `strip` (strip.rows x strip.cols, in time order) and the
// truth's, for the rows from row0 on.
using StripSource = std::function<void(int row0, Exposure &strip, Truth &truth)>;

// Writes an exposure file with its truth planes (cridcalc simulate), strip
// by strip, all settings in its header; the file gets its name only when
// complete.
void write_exposure_file(const std::string &path, bool overwrite, const Settings &settings, int rows, int cols,
                         int reads, const StripSource &source);

// Checks, before any work is done, that the output can be written: its
// folder exists and is writable, it is not one of the inputs, and it exists
// only if overwrite is given.
void check_output_path(const std::string &path, bool overwrite, const std::vector<std::string> &inputs);

// Writes the bytes and gives them the name path, atomically.
void publish_file(const std::string &path, const std::vector<unsigned char> &bytes, bool overwrite);

// Removes a named temporary output left by an interrupted write on SIGINT,
// SIGTERM and SIGHUP before the signal ends the process.
void install_interrupt_cleanup();

}  // namespace cli

#endif
