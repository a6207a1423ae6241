/*
 * Formats message text into fixed-size structs returned by value, keeping no state and printing
 * nothing itself.
 */
#include "report.h"

#include <cstdio>

namespace cridcalc {

SettingsReport settings_report(const Settings &s)
{
    SettingsReport report{};
    const double threshold = static_cast<double>(s.reject_threshold);
    if (s.reject_first > 0) {
        std::snprintf(report.line[0], MSG_TEXT_SIZE, " CRIDCALC using %g sigma rejection threshold", threshold);
        std::snprintf(report.line[1], MSG_TEXT_SIZE, "          and rejecting first %d samples for all pixels;",
                      s.reject_first);
        report.count = 2;
    } else {
        std::snprintf(report.line[0], MSG_TEXT_SIZE, " CRIDCALC using %g sigma rejection threshold;", threshold);
        report.count = 1;
    }
    if (fits_optimal(s)) {
        char noise[64] = "the err of each pixel's zeroth read";
        // A read noise of zero or below keeps the default wording, so no number is shown for it.
        if (s.read_noise > 0.0f) std::snprintf(noise, sizeof noise, "%g", static_cast<double>(s.read_noise));
        // The post-increment appends after the lines already written: index 1 without initial
        // rejections, index 2 with them, the last of the three slots.
        std::snprintf(report.line[report.count++], MSG_TEXT_SIZE,
                      "          by the optimal method, read noise %s, gain %g", noise, static_cast<double>(s.gain));
    }
    return report;
}

// The prefix (14 characters), at most 145 characters of text, "\n", NUL.
WarningLine warning_line(const char *text)
{
    static constexpr char prefix[] = " *** WARNING: ";
    // The 2 reserves the newline and NUL; without this precision, snprintf would cut the newline
    // off a long text.
    constexpr int max_text = MSG_TEXT_SIZE - (sizeof prefix - 1) - 2;
    WarningLine line;
    std::snprintf(line.text, sizeof line.text, "%s%.*s\n", prefix, max_text, text);
    return line;
}

}  // namespace cridcalc
