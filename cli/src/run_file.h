// One exposure file through the step, by the file layer: the settings of
// its header with the command line's overrides applied, the step, and the
// result file written atomically. The `run` command calls it once per input
// file, in the tool's own process or in a worker process of a batch.
#ifndef CRIDCALC_CLI_RUN_FILE_H
#define CRIDCALC_CLI_RUN_FILE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cridcalc/arrays.h"
#include "exposure.h"

namespace cli {

// Settings given on the command line, each overriding the file's header:
// `given` holds bit i for row i of the table of settings (the file layer's
// CRIDCALC_FILE_HAS_* bits).
struct SettingOverrides {
    cridcalc_settings values = cridcalc_default_settings();
    uint32_t given = 0;
};

struct RunRequest {
    std::string in, out;
    SettingOverrides overrides;
    bool overwrite = false;  // replace an existing output
    bool reprocess = false;  // accept a result file: its result planes are dropped and its reads refitted
    bool compress = false;   // the result's own image HDUs tile-compressed, losslessly
    MessageSink messages;    // the library's messages; none shown when empty
    int read_threads = 4;    // threads reading the input's planes (a batch's workers take 1 each)
    int threads = 0;         // threads fitting the tiles; 0: the array interface's default
};

// What one run did, for the summary line of `run` and of a batch.
struct RunSummary {
    int64_t rows = 0, cols = 0, reads = 0;
    Settings settings;             // as used, overrides applied
    float threshold_used = 0.0f;   // 4 when 0 was given
    bool step_performed = true;
    cridcalc_run_counts counts{};  // the library's counts of the run
    double step_seconds = 0.0;     // wall time of the library calls
};

// Runs the step on the exposure file request.in and writes request.out
// (cridcalc_file_run). Throws FileError, one line naming the file, when the
// input is bad or the output cannot be written; no output exists then.
RunSummary run_exposure_file(const RunRequest &request);

}  // namespace cli

#endif
