#include "run_file.h"

#include <cmath>

#include "cridcalc/records.h"
#include "fits_file.h"
#include "output_file.h"

namespace cli {
namespace {

// Whether pixel (r, c) took its result from the zeroth read. The test reads
// dq words that the step never changes for such a pixel, so it holds after
// the step as before.
bool substituted(const Exposure &exposure, int r, int c)
{
    const size_t n = exposure.reads.size();
    if (!exposure.settings.zread_switch || n < 2) return false;
    const int zeroth = exposure.reads[n - 1].dq.at(r, c) & ~PASS_FLAGS;
    return zeroth == 0 && (exposure.reads[n - 2].dq.at(r, c) & ZREAD_TRIGGER_FLAG);
}

void count_pixels(const Exposure &exposure, const RunOutcome &outcome, RunSummary &summary)
{
    const Results &res = outcome.results;
    for (int r = 0; r < exposure.rows; ++r)
        for (int c = 0; c < exposure.cols; ++c) {
            if (substituted(exposure, r, c)) continue;
            bool jump = false, spike = false;
            for (const Read &read : exposure.reads) {
                jump = jump || (read.dq.at(r, c) & CR_FLAG);
                spike = spike || (read.dq.at(r, c) & SPIKE_FLAG);
            }
            summary.fitted += 1;
            summary.with_jumps += jump;
            summary.with_spikes += spike;
            summary.no_good_sample += res.samp.at(r, c) == 0;
            summary.nan_results += std::isnan(res.sci.at(r, c));
        }
}

}  // namespace

void SettingOverrides::apply(Settings &s) const
{
    if (readout) s.readout = *readout;
    if (units) s.units = *units;
    if (threshold) s.threshold = *threshold;
    if (reject_first) s.reject_first = *reject_first;
    if (zread_switch) s.zread_switch = *zread_switch;
    if (zread_time) s.zread_time = *zread_time;
}

RunSummary run_exposure_file(const RunRequest &request)
{
    check_output_path(request.out, request.overwrite, {request.in});
    ExposureFile file = read_exposure_file(request.in);
    if (!file.units_in_header && !request.overrides.units)
        throw FileError(request.in, std::string("keyword ") + key::units + " is missing; give --units counts|rate");
    request.overrides.apply(file.exposure.settings);
    library_messages_shown = static_cast<bool>(request.messages);
    const RunOutcome outcome = run_step(file.exposure);
    library_messages_shown = true;
    if (outcome.result != 0) throw FileError(request.in, "the library refused the exposure (see its warning above)");
    publish_file(request.out, result_file_bytes(file.exposure, outcome), request.overwrite);

    RunSummary summary;
    summary.rows = file.exposure.rows, summary.cols = file.exposure.cols;
    summary.reads = static_cast<int64_t>(file.exposure.reads.size());
    summary.settings = file.exposure.settings;
    summary.threshold_used = outcome.threshold_used;
    summary.step_performed = outcome.step_performed;
    summary.step_seconds = outcome.seconds;
    if (outcome.step_performed) count_pixels(file.exposure, outcome, summary);
    return summary;
}

}  // namespace cli
