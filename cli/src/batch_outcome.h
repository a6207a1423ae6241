// What became of each input of a batch, and the batch's outcome as JSON for
// the programs that run batches (--summary FILE).
#ifndef CRIDCALC_CLI_BATCH_OUTCOME_H
#define CRIDCALC_CLI_BATCH_OUTCOME_H

#include <optional>
#include <string>
#include <vector>

#include "run_file.h"

namespace cli {

enum class BatchStatus { not_run, done, failed, skipped };

struct Outcome {
    std::string input, output;
    BatchStatus status = BatchStatus::not_run;
    std::string reason;              // why it failed or was skipped; "" when done
    bool result_input = false;       // skipped as a result of the step itself
    double seconds = 0.0;            // wall time of its worker process
    std::optional<RunSummary> run;   // what the run did, when done
};

// "done", "failed", "skipped" or "not run" (the batch was interrupted first).
const char *status_name(BatchStatus status);

// {"exit_status": ..., "interrupted": ..., "refused": ..., "seconds": ...,
//  "done": ..., "failed": ..., "skipped": ..., "not_run": ...,
//  "exposures": [{"name", "output", "status", "reason", "time", "counts"}...]}
// in the order of the inputs; "refused" (why the batch did not start),
// "reason" and "counts" are null where they do not apply. Texts are valid
// UTF-8: bytes of names that are not, control bytes and backslashes are
// written as \xHH (cridcalc_files_printable_name).
std::string batch_json(const std::vector<Outcome> &outcomes, double seconds, int exit_status, bool interrupted,
                       const std::string &refused = "");

// One input's record, as in "exposures" (and a line of --log).
std::string outcome_json(const Outcome &o);

}  // namespace cli

#endif
