// Many exposure files at once: each one is run in a worker process of its
// own (the library's state is process-wide), a few at a time, with a
// progress display and a summary. A failed exposure does not stop the
// others.
#ifndef CRIDCALC_CLI_BATCH_H
#define CRIDCALC_CLI_BATCH_H

#include <istream>
#include <string>
#include <vector>

#include "run_file.h"
#include "usage_error.h"

namespace cli {

struct BatchRequest {
    std::vector<std::string> inputs;
    // Each result is named as its input, with the suffix before the file
    // name's extension, in out_dir or, without one, beside its input.
    std::string out_dir, suffix;
    std::string summary;     // a JSON file of the outcome of every input; none when empty
    std::string log;         // JSON lines, one per finished input, appended as they finish ("-": stdout)
    int jobs = 0;            // worker processes at once; 0: the usable processors
    int threads = 1;         // threads fitting each exposure
    bool overwrite = false;  // without it, existing results are kept and their inputs skipped
    bool quiet = false;      // only failures and warnings
    bool reprocess = false;  // accept result files as inputs (see RunRequest); otherwise they are skipped
    bool dry_run = false;    // list what would run and what would be skipped; write nothing
    bool compress = false;   // results tile-compressed (see RunRequest)
    SettingOverrides overrides;
};

// The number of processors this process may run on.
int available_processors();

// Input names, one a line, or NUL-separated (for find -print0); empty
// names are left out.
std::vector<std::string> read_input_list(std::istream &in, char separator = '\n');

// Where the process title is kept: the memory of argv, which `ps` shows.
// Called once by main.
void keep_process_title_area(int argc, char **argv);

// "exp.fits" with the suffix "_cal" is "exp_cal.fits"; a name without an
// extension gets the suffix at its end.
std::string with_suffix(const std::string &file_name, const std::string &suffix);

// Runs every input, each file once however often it is listed. Inputs that
// are results of the step (by their header) are skipped unless reprocess.
// Before any is run: creates out_dir (and its parents) when missing, and
// refuses, throwing FileError or UsageError, an out_dir that is not a
// folder or is an input's own folder (without a suffix), an output folder
// that cannot be written to, two inputs with one result, and a result that
// would replace an input that is not a result. The summary, when asked
// for, is written whenever the batch ends, a refused one included (or the
// old one removed where it cannot be). After the first "No space left on
// device" no new input is started. Returns the exit status: 0 when all
// succeeded or were skipped, 1 when any failed, 128 + the signal when
// interrupted by SIGINT (130), SIGTERM (143) or SIGHUP (129), after every
// worker has ended.
int run_batch(const BatchRequest &request);

// The summary of a batch refused before it ran: the reason, the exit
// status and every input not run. Where it cannot be written, an old one
// is removed, so that no summary tells of an earlier batch; one at the
// place of an input or a folder is left alone.
void record_refusal(const BatchRequest &request, const std::string &why, int exit_status);

// Runs work(); a refusal it throws is recorded (a usage error with exit
// status 2, any other with 1) and thrown on.
template <typename Work>
auto refusals_recorded(const BatchRequest &request, Work &&work) -> decltype(work())
{
    try {
        return work();
    } catch (const UsageError &e) {
        record_refusal(request, e.what(), 2);
        throw;
    } catch (const std::exception &e) {
        record_refusal(request, e.what(), 1);
        throw;
    }
}

}  // namespace cli

#endif
