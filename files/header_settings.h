// The settings of an exposure as its primary header carries them, a
// keyword for each row of the table of settings: read (each value checked
// by the library), written, and told in a run's history.
#ifndef CRIDCALC_FILES_HEADER_SETTINGS_H
#define CRIDCALC_FILES_HEADER_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cridcalc/arrays.h"

namespace files {

class InputFits;
class Header;

namespace key {
inline constexpr const char *units = "DATAUNIT";
inline constexpr const char *step_performed = "CRSTEP";
inline constexpr const char *result = "CRRESULT";
}  // namespace key

// Settings and which of them are given (CRIDCALC_FILE_HAS_*: bit i for row
// i of the table).
struct GivenSettings {
    cridcalc_settings values = cridcalc_default_settings();
    uint32_t given = 0;
};

// A name or value as FITS matches it: upper case, trailing blanks dropped.
std::string upper(std::string text);

// The settings of the primary header the file is at.
GivenSettings read_settings(const InputFits &in);

// Those of `overrides` that are given replace those of `into`.
void apply_overrides(GivenSettings &into, const GivenSettings &overrides);

// The keywords of every setting.
std::vector<std::string> setting_keywords();

// The given settings as header cards; `threshold_comment` names what the
// threshold is (as given, or as used by a run).
void write_settings(Header &h, const GivenSettings &s, const char *threshold_comment);

// Every setting as KEYWORD=value, the threshold with the one used beside
// it, in lines of a history card's length.
std::vector<std::string> settings_history(const cridcalc_settings &s, float threshold_used);

}  // namespace files

#endif
