// The texts the step reports, as pure functions of what they report, so
// that the library and the array interface give the same lines.
#ifndef CRIDCALC_REPORT_H
#define CRIDCALC_REPORT_H

#include "cridcalc/cridcalc.h"
#include "settings.h"

namespace cridcalc {

// The settings report of a multi-sample exposure: one or two
// informational lines, in order, and one more for the optimal method.
struct SettingsReport {
    char line[3][MSG_TEXT_SIZE];
    int count;
};
SettingsReport settings_report(const Settings &s);

// What a single-read exposure is told.
constexpr char kSkippedText[] = "CRIDCALC not yet implemented; will be skipped";

// " *** WARNING: <text>\n", the text cut after 145 characters so that the
// newline still ends the line.
struct WarningLine {
    char text[MSG_TEXT_SIZE];
};
WarningLine warning_line(const char *text);

}  // namespace cridcalc

#endif
