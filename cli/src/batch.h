// Many exposure files at once: each one is run in a worker process of its
// own (the library's state is process-wide), a few at a time, with a
// progress display and a summary. A failed exposure does not stop the
// others.
#ifndef CRIDCALC_CLI_BATCH_H
#define CRIDCALC_CLI_BATCH_H

#include <string>
#include <vector>

#include "run_file.h"

namespace cli {

struct BatchRequest {
    std::vector<std::string> inputs;
    std::string out_dir;  // each result is written there under its input's file name
    int jobs = 1;         // worker processes at once
    int threads = 1;      // threads fitting each exposure
    bool overwrite = false;  // without it, existing results are kept and their inputs skipped
    bool quiet = false;      // only failures and the summary
    bool reprocess = false;  // accept result files as inputs (see RunRequest)
    SettingOverrides overrides;
};

// The number of processors this process may run on.
int available_processors();

// Runs every input; returns the exit status: 0 when all succeeded or were
// skipped, 1 when any failed, 130 when interrupted (SIGINT, SIGTERM), after
// every worker has ended. Throws FileError when out_dir is not a folder.
int run_batch(const BatchRequest &request);

}  // namespace cli

#endif
