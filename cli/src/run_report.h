// What `run` tells the user about one exposure, in a single run and in a
// batch alike: the one-line summary and the warnings about its settings.
#ifndef CRIDCALC_CLI_RUN_REPORT_H
#define CRIDCALC_CLI_RUN_REPORT_H

#include <string>

#include "run_file.h"

namespace cli {

// "65536 pixels fitted, 1299 with jumps, ...", or why nothing was fitted.
std::string summary_line(const RunSummary &summary);

// A warning about settings that leave nothing to fit, or "" when there is none.
std::string settings_warning(const RunSummary &summary);

// "1 exposure", "2 exposures": the count and the word, plural where it is.
std::string counted(int64_t count, const std::string &word);

}  // namespace cli

#endif
