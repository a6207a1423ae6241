// The settings of one multi-sample call, read once from the info record.
#ifndef CRIDCALC_SETTINGS_H
#define CRIDCALC_SETTINGS_H

#include <cstdint>
#include <limits>

#include "cridcalc/records.h"

namespace cridcalc {

struct Settings {
    int samples;
    float threshold;
    int reject_first;
    bool zread_enabled;
    float zread_time;
    int16_t data_units;
};

// Turns the stored values of ramp sample m into what the fit sees: rates
// become counts, the stored word joins the combined flags, pass-through
// bits leave it, and the first samples are rejected on request. The same
// steps for one pixel (float, int16_t) and for lanes of pixels (vectors).
template <typename Value, typename Word>
void apply_settings(const Settings &s, int m, Value &value, Value &sigma, Word &word,
                    const Value &time, Word &combined)
{
    if (s.data_units == UNITS_RATE) {
        value = value * time;
        sigma = sigma * time;
    }
    combined |= word;
    word &= ~PASS_FLAGS;
    if (m >= 1 && m <= s.reject_first) word |= FORCED_REJECT_FLAG;
}

// A NaN result's sign and payload come from whichever NaN operand the
// processor passed on, and the order of a sum's operands is the compiler's
// choice; so every computed NaN is written as this one quiet NaN, and the
// result planes hold the same bits on every machine and path.
inline float result_value(float v)
{
    return v == v ? v : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace cridcalc

#endif
