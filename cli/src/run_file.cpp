/*
 * Carries a run request across the file layer's C interface and the run's figures back. The C
 * request is filled from the C++ one, the call's status goes through check with its outcome and
 * both paths, and only then is the summary copied out.
 */
#include "run_file.h"

#include "cridcalc/files.h"
#include "exposure_file.h"

namespace cli {
namespace {

// The overrides as the layer takes them: values and which are given.
void put_overrides(const SettingOverrides &o, cridcalc_file_run_request &r)
{
    r.overrides = o.values;
    r.overrides_given = o.given;
}

}  // namespace

RunSummary run_exposure_file(const RunRequest &request)
{
    cridcalc_file_run_request r{};
    // These pointers borrow the request's own strings, so request must stay alive and unchanged
    // until the call returns.
    r.in = request.in.c_str(), r.out = request.out.c_str();
    put_overrides(request.overrides, r);
    r.overwrite = request.overwrite, r.reprocess = request.reprocess, r.compress = request.compress;
    r.read_threads = request.read_threads;
    r.threads = request.threads;
    cridcalc_file_run_summary s{};
    cridcalc_files_outcome o;
    check(cridcalc_file_run(&r, relay_message, const_cast<MessageSink *>(&request.messages), &s, &o), o,
          {request.in, request.out});
    RunSummary summary;
    summary.rows = s.shape.rows, summary.cols = s.shape.cols, summary.reads = s.shape.reads;
    summary.settings = tool_settings(s.settings);
    summary.threshold_used = s.threshold_used;
    summary.step_performed = s.step_performed != 0;
    summary.counts = s.counts;
    summary.step_seconds = s.step_seconds;
    return summary;
}

}  // namespace cli
