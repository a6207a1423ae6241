// The settings of one multi-sample call as the core takes them: the
// table's fields (cridcalc/settings.def) and the ramps' length, mapped
// from the info record by the records shell and from cridcalc_settings by
// the array interface. The threshold is the one used: 0 has become the
// default.
#ifndef CRIDCALC_SETTINGS_H
#define CRIDCALC_SETTINGS_H

#include <cstdint>
#include <limits>

#include "cridcalc/arrays.h"
#include "cridcalc/records.h"

namespace cridcalc {

struct Settings {
    int samples;
#define CRIDCALC_SETTING(name, type, ...) type name;
#include "cridcalc/settings.def"
};

// The record's settings for a call on its sample_count samples; settings
// the record has no field for take their defaults.
Settings settings_of_record(const ExposureInfo &info);

// The caller's settings (checked, struct_size known) for ramps of
// `samples`.
Settings settings_of(const cridcalc_settings &given, int samples);

inline bool zread_enabled(const Settings &s) { return s.zread_switch == 1; }

// The optimal method (optimal_fit.h) instead of the exact one.
inline bool fits_optimal(const Settings &s) { return s.method == CRIDCALC_METHOD_OPTIMAL; }

// The threshold that 0 selects in the optimal method; the exact method's
// is DEFAULT_REJECT_THRESHOLD.
constexpr float kOptimalDefaultThreshold = 4.5f;

// The time a substituted pixel gets, as its float plane holds it.
inline float zread_time_written(const Settings &s) { return static_cast<float>(s.zread_time); }

// Turns the stored values of ramp sample m into what the fit sees: rates
// become counts, the stored word joins the combined flags, pass-through
// bits leave it, and the first samples are rejected on request. The same
// steps for one pixel (float, int16_t) and for lanes of pixels (vectors);
// the segment path takes them one by one (to_counts and stored_flags for
// every sample, forced_reject only where it can apply).
template <typename Value>
void to_counts(const Value &time, Value &value, Value &sigma)
{
    value = value * time;
    sigma = sigma * time;
}

template <typename Word>
void stored_flags(Word &word, Word &combined)
{
    combined |= word;
    word &= ~PASS_FLAGS;
}

inline bool forced_reject(const Settings &s, int m) { return m >= 1 && m <= s.reject_first; }

template <typename Value, typename Word>
void apply_settings(const Settings &s, int m, Value &value, Value &sigma, Word &word,
                    const Value &time, Word &combined)
{
    if (s.data_units == UNITS_RATE) to_counts(time, value, sigma);
    stored_flags(word, combined);
    if (forced_reject(s, m)) word |= FORCED_REJECT_FLAG;
}

// A pixel takes its result straight from the zeroth read, with
// substitution enabled, when its first read after the zeroth read carries
// the trigger flag and its zeroth read carries nothing but pass-through
// bits. One expression for one pixel's stored words (int16_t, giving an
// int) and for lanes of them (vectors, giving a lane mask).
template <typename Word>
auto zeroth_read_words(const Word &zeroth, const Word &trigger)
{
    return ((trigger & ZREAD_TRIGGER_FLAG) != 0) & ((zeroth & ~PASS_FLAGS) == 0);
}

inline bool takes_zeroth_read(const Settings &s, int16_t zeroth, int16_t trigger)
{
    return zread_enabled(s) && zeroth_read_words(zeroth, trigger);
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
