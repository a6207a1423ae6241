#include "run_report.h"

#include "cridcalc/arrays.h"

namespace cli {

std::string summary_line(const RunSummary &s)
{
    const cridcalc_settings settings = array_settings(s.settings);
    char text[CRIDCALC_REPORT_TEXT_SIZE];
    cridcalc_run_summary_text(&s.counts, &settings, s.step_performed, text, sizeof text);
    return text;
}

std::string counted(int64_t count, const std::string &word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string settings_warning(const RunSummary &s)
{
    const cridcalc_settings settings = array_settings(s.settings);
    char text[CRIDCALC_REPORT_TEXT_SIZE];
    cridcalc_settings_warning(&settings, s.reads, text, sizeof text);
    return text;
}

std::string threads_warning()
{
    char text[CRIDCALC_REPORT_TEXT_SIZE];
    cridcalc_threads_warning(text, sizeof text);
    return text;
}

}  // namespace cli
