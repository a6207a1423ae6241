/*
 * Turns the tool's settings into the array interface's fields and codes, and passes the library's
 * messages on to a sink or to standard error.
 */
#include "exposure.h"

#include <cstdio>
#include <cstring>

namespace cli {

void relay_message(const char *text, int warning, void *sink)
{
    // The pointer must name a live MessageSink; an empty one drops the message.
    const MessageSink &messages = *static_cast<const MessageSink *>(sink);
    if (messages) messages(text, warning != 0);
}

void print_message(const char *text, bool /*warning*/)
{
    const size_t len = std::strlen(text);
    std::fputs(text, stderr);
    // The length is tested first, as an empty text has no last character to look at.
    if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stderr);
}

cridcalc_settings array_settings(const Settings &s)
{
    // Fields not set below keep the library's defaults.
    cridcalc_settings a = cridcalc_default_settings();
    a.readout_mode = readout_code(s.readout);
    a.data_units = units_code(s.units);
    a.reject_threshold = s.threshold;
    a.reject_first = static_cast<int16_t>(s.reject_first);
    a.zread_switch = s.zread_switch ? 1 : 0;
    a.zread_time = s.zread_time;
    a.method = s.method;
    a.read_noise = s.read_noise;
    a.gain = s.gain;
    return a;
}

int16_t readout_code(Readout readout) { return readout == Readout::multi ? MULTI_SAMPLE_MODE : 1; }
int16_t units_code(Units units) { return units == Units::counts ? UNITS_COUNTS : UNITS_RATE; }
std::string readout_name(Readout readout) { return readout == Readout::multi ? "MULTI" : "SINGLE"; }

}  // namespace cli
