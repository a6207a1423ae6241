// The result file of a run, laid out before the step and written strip by
// strip as the step goes: the primary header (the input's, with the
// settings, the run and its provenance), the five result planes (EXTVER 0),
// then every extension of the input in its order: the dq planes of the reads
// as the step left them, everything else copied unchanged (an earlier run's
// result planes dropped).
#ifndef CRIDCALC_FILES_RESULT_FILE_H
#define CRIDCALC_FILES_RESULT_FILE_H

#include <array>
#include <cstddef>
#include <exception>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "cridcalc/version.h"
#include "fits_writer.h"
#include "header_settings.h"
#include "layout.h"
#include "output_file.h"

namespace files {

// The version the files name as their creator (cridcalc/version.h).
inline constexpr const char *TOOL_VERSION = CRIDCALC_VERSION;

// Cards saying what result plane p (order of RESULT_PLANE_NAMES, then
// VARIANCE_PLANE_NAMES) holds: SCI and ERR in the unit of the reads' SCI
// (sci_bunit; by the data units when that is ""), the variances in its
// square.
void describe_result(Header &h, int p, int16_t units, const std::string &sci_bunit);

// The primary header of a result file: the cards kept from another header
// (the input's, or a caller's: everything but structure and the keywords a
// run writes itself), the settings as used, the result keywords and the
// provenance (DATE, CREATOR, CRINFILE when the input's name is known, and
// HISTORY lines with the settings).
std::string result_primary_header(const std::vector<std::string> &kept, const cridcalc_settings &settings,
                                  float threshold_used, bool step_performed, const std::string &input_name,
                                  const std::string &date);

// Whether a result file of these settings holds the variance parts after
// the result planes: the optimal method's, when the step runs.
bool writes_variances(const cridcalc_settings &settings);

// The time of processing, as DATE holds it (UTC).
std::string utc_now();

// The file's name without its folders, as CRINFILE holds it.
std::string base_name(const std::string &path);

class ResultFile {
public:
    // Creates the output (see AtomicOutput), lays it out for the input and
    // starts copying the input's extensions that the step leaves alone.
    // With compress, the HDUs it writes itself, the result planes and the
    // reads' dq planes, are tile-compressed (compressed_output.h).
    ResultFile(const InputFits &in, const ExposureLayout &layout, const GivenSettings &settings, const std::string &path,
               bool overwrite, bool compress);
    ~ResultFile();
    ResultFile(const ResultFile &) = delete;
    ResultFile &operator=(const ResultFile &) = delete;

    // Whether the file holds the variance parts: the optimal method's.
    bool has_variances() const;

    // Rows [row0, row0 + rows) of result plane p (order of RESULT_PLANE_NAMES,
    // then VARIANCE_PLANE_NAMES where the file has them)
    // or of read k's dq plane (time order), every column, rows row_stride
    // bytes apart in memory.
    void put_result_rows(int p, int64_t row0, int64_t rows, const void *data, ptrdiff_t row_stride);
    void put_dq_rows(int64_t k, int64_t row0, int64_t rows, const void *data, ptrdiff_t row_stride);

    // Writes the primary header with what the step reported, copies the
    // input's other extensions and gives the file its name.
    void finish(float threshold_used, bool step_performed);

private:
    std::string primary_header(float threshold_used, bool step_performed) const;
    void plan_results(const InputFits &in);
    void plan_extensions(const InputFits &in);
    void copy_extensions();
    std::vector<std::string> travelling_cards(const InputFits &in, int hdu, int naxis,
                                              const std::vector<std::string> &replaced) const;

    const ExposureLayout &layout_;
    GivenSettings settings_;
    std::string input_name_, date_;
    std::vector<std::string> input_primary_;
    bool overwrite_, compress_;
    std::vector<bool> written_;  // per HDU from 1: written here, not copied
    AtomicOutput out_;
    FitsOutput fits_;
    const int input_fd_;  // the input's content, for copying
    int64_t primary_bytes_ = 0;
    int result_planes() const { return RESULT_PLANES + (has_variances() ? VARIANCE_PLANES : 0); }
    std::array<int64_t, RESULT_PLANES + VARIANCE_PLANES> result_data_{};
    std::vector<int64_t> dq_data_;  // per read, time order: where its plane's data start
    struct Copy {
        int64_t from, to, bytes;
    };
    std::vector<Copy> copies_;
    std::vector<std::pair<int64_t, std::string>> headers_;  // extension headers, by offset
    // The copies do not depend on the step: they run beside it.
    std::thread copying_;
    std::exception_ptr copy_failure_;
};

}  // namespace files

#endif
