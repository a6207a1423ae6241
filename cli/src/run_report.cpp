/*
 * Words a finished run's summary for the user; the functions return strings and print nothing.
 */
#include "run_report.h"

namespace cli {

std::string summary_line(const RunSummary &s)
{
    if (!s.step_performed)
        return "step not performed (readout mode " + readout_name(s.settings.readout) +
               "): the result planes hold zeros";
    return counted(s.fitted, "pixel") + " fitted, " + std::to_string(s.with_jumps) + " with jumps, " +
           std::to_string(s.with_spikes) + " with spikes, " + std::to_string(s.no_good_sample) +
           " without a good sample, " + std::to_string(s.nan_results) + " NaN results";
}

std::string counted(int64_t count, const std::string &word)
{
    // Only exactly 1 is singular, so 0 gives "0 pixels"; the plural just appends an s.
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string settings_warning(const RunSummary &s)
{
    // The zeroth read is never fitted: of 10 reads 9 remain, so a reject_first of 9 warns and 8
    // does not.
    const int64_t after_zeroth = s.reads - 1;
    if (!s.step_performed || s.settings.reject_first < after_zeroth) return "";
    return "reject-first " + std::to_string(s.settings.reject_first) + " rejects every one of the " +
           std::to_string(after_zeroth) + " reads after the zeroth read: no pixel has a sample to fit";
}

}  // namespace cli
