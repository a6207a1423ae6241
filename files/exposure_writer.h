// Writing exposure files and result files from the caller's planes, strip
// by strip, in the per-read layout: the primary header with the settings,
// the result planes (EXTVER 0) of a result file, the variance parts after
// them where it holds them, the reads from EXTVER 1
// (the last read) to EXTVER N (the zeroth read), then a simulation's truth.
#ifndef CRIDCALC_FILES_EXPOSURE_WRITER_H
#define CRIDCALC_FILES_EXPOSURE_WRITER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cridcalc/files.h"
#include "header_settings.h"
#include "layout.h"

namespace files {

struct ExposureContents {
    cridcalc_shape shape{};
    GivenSettings settings;     // the header's; of a result file, with the threshold used
    bool with_truth = false;
    bool with_results = false;  // a result file: result planes and result keywords
    bool with_variances = false;  // of a result file: the variance parts after the result planes
    bool step_performed = true;
    // Of a result file: the caller's primary cards, kept, and the name of
    // the exposure fitted ("" when not known).
    std::vector<std::string> cards;
    std::string input_name;
    bool compress = false;      // image extensions tile-compressed (compressed_output.h)
};

// Views of one strip of rows, to be filled: the reads in time order, the
// truth, the result planes (sample_dq unused) and the variance parts, each
// [row][col].
struct StripViews {
    cridcalc_inputs reads;
    cridcalc_file_truth truth;
    cridcalc_outputs results;
    cridcalc_array2 variances[VARIANCE_PLANES];
};

// Fills the strip of `rows` rows from row0 on.
using StripSource = std::function<void(int64_t row0, int64_t rows, const StripViews &strip)>;

// Writes the file; it gets its name only when complete. Throws FileError.
void write_exposure_file(const std::string &path, bool overwrite, const ExposureContents &contents,
                         const StripSource &source);

}  // namespace files

#endif
