// The settings' mappings into the core and their checks, all expanded from
// the one table, cridcalc/settings.def.
#include "settings.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "settings_check.h"

namespace cridcalc {
namespace {

// CHOICE and WHOLE both need a value without a fraction, but CHOICE ignores the rule's zero flag;
// only REAL may have a fraction.
enum class Form { CHOICE, WHOLE, REAL, SWITCH };

struct Rule {
    const char *name;
    Form form;
    bool zero;  // 0 is allowed besides [low, high]: it selects a default
    double low, high;
};

// Built in table order, so an entry's position here is the index that setting_index() returns and
// value_refused() takes.
constexpr Rule kRules[] = {
#define CRIDCALC_SETTING(name, type, form, fallback, zero, low, high, ...) {#name, Form::form, zero != 0, low, high},
#include "cridcalc/settings.def"
};

constexpr int kSettingCount = static_cast<int>(sizeof kRules / sizeof kRules[0]);

// With zero set, low 2 and high 10, a WHOLE rule passes 0, 2 and 10 but refuses 1 and 2.5; a REAL
// rule passes 2.5 too. NaN fails each comparison and is refused.
bool allowed(const Rule &rule, double value)
{
    if (rule.form == Form::CHOICE) return value == std::floor(value) && value >= rule.low && value <= rule.high;
    if (rule.zero && value == 0.0) return true;
    const bool whole = rule.form == Form::REAL || value == std::floor(value);
    return whole && value >= rule.low && value <= rule.high;
}

void describe_refusal(const Rule &rule, double value, char *text, size_t size)
{
    const char *zero = rule.zero ? "0 (for the default) or " : "";
    if (rule.form == Form::REAL)
        std::snprintf(text, size, "%s %g is not allowed: it must be %sa number from %g to %g", rule.name, value, zero,
                      rule.low, rule.high);
    else
        std::snprintf(text, size, "%s %g is not allowed: it must be %sa whole number from %.0f to %.0f", rule.name,
                      value, zero, rule.low, rule.high);
}

void fill_defaults(Settings &s)
{
#define CRIDCALC_SETTING(name, type, form, fallback, ...) s.name = fallback;
#include "cridcalc/settings.def"
}

// A threshold of 0 (either sign) is the method's default one.
void resolve_threshold(Settings &s)
{
    // -0.0f compares equal to 0.0f, so both signs are replaced. The default depends on
    // fits_optimal(s), so the fields it reads must be filled in beforehand.
    if (s.reject_threshold == 0.0f)
        s.reject_threshold = fits_optimal(s) ? kOptimalDefaultThreshold : DEFAULT_REJECT_THRESHOLD;
}

}  // namespace

// Defaults go in first, then the fields marked 1 in the table's record column are overwritten from
// info; those marked 0 keep their default.
Settings settings_of_record(const ExposureInfo &info)
{
    Settings s{};
    s.samples = info.sample_count;
    fill_defaults(s);
#define CRIDCALC_RECORD_FIELD_1(name) s.name = info.name;
#define CRIDCALC_RECORD_FIELD_0(name)
#define CRIDCALC_SETTING(name, type, form, fallback, zero, low, high, record, ...) CRIDCALC_RECORD_FIELD_##record(name)
#include "cridcalc/settings.def"
#undef CRIDCALC_RECORD_FIELD_1
#undef CRIDCALC_RECORD_FIELD_0
    resolve_threshold(s);
    return s;
}

// Reads every field and checks none, so a caller's shorter struct must go through
// complete_settings() first.
Settings settings_of(const cridcalc_settings &given, int samples)
{
    Settings s{};
    s.samples = samples;
#define CRIDCALC_SETTING(name, ...) s.name = given.name;
#include "cridcalc/settings.def"
    resolve_threshold(s);
    return s;
}

int setting_index(const char *name)
{
    for (int i = 0; i < kSettingCount; ++i)
        if (std::strcmp(kRules[i].name, name) == 0) return i;
    return -1;
}

// The index is not checked, so a -1 from setting_index() must be caught before the call. The text
// is written only on refusal.
bool value_refused(int index, double value, char *text, size_t size)
{
    if (allowed(kRules[index], value)) return false;
    describe_refusal(kRules[index], value, text, size);
    return true;
}

bool settings_refused(const cridcalc_settings &s, char *text, size_t size)
{
    const double values[] = {
#define CRIDCALC_SETTING(name, ...) static_cast<double>(s.name),
#include "cridcalc/settings.def"
    };
    // values and kRules expand from the same table, so index i means the same setting in both. The
    // first refusal ends the loop, and text describes that one alone.
    for (int i = 0; i < kSettingCount; ++i)
        if (value_refused(i, values[i], text, size)) return true;
    return false;
}

// given and complete must be separate objects, since complete is overwritten with defaults before
// given is read.
bool complete_settings(const cridcalc_settings &given, cridcalc_settings &complete, char *text, size_t size)
{
    if (given.struct_size < CRIDCALC_SETTINGS_SIZE_1_2) {
        std::snprintf(text, size,
                      "struct_size %u is below %d, the smallest cridcalc_settings (start from "
                      "cridcalc_default_settings())",
                      given.struct_size, CRIDCALC_SETTINGS_SIZE_1_2);
        return false;
    }
    if (given.struct_size > sizeof(cridcalc_settings)) {
        std::snprintf(text, size, "struct_size %u is above %d, this library's cridcalc_settings, which lacks fields given",
                      given.struct_size, static_cast<int>(sizeof(cridcalc_settings)));
        return false;
    }
    complete = default_settings();
    // Copies only the bytes the caller's struct has, so fields past its end keep their defaults.
    // The size checks above keep the copy within both structs.
    std::memcpy(&complete, &given, given.struct_size);
    // The copy brought in the caller's struct_size, which may be smaller than the now full struct.
    complete.struct_size = sizeof(cridcalc_settings);
    return !settings_refused(complete, text, size);
}

// A threshold fallback of 0 stays 0 here; settings_of() resolves it later.
cridcalc_settings default_settings()
{
    cridcalc_settings s{};
    s.struct_size = sizeof s;
#define CRIDCALC_SETTING(name, type, form, fallback, ...) s.name = fallback;
#include "cridcalc/settings.def"
    return s;
}

}  // namespace cridcalc
