// The settings of an exposure as its primary header carries them: the
// keywords, their names for the codes of the array interface, how they are
// read (with the checks a bad value needs) and written.
#ifndef CRIDCALC_FILES_HEADER_SETTINGS_H
#define CRIDCALC_FILES_HEADER_SETTINGS_H

#include <cstdint>
#include <string>

#include "cridcalc/arrays.h"

namespace files {

class InputFits;
class Header;

namespace key {
inline constexpr const char *readout = "READMODE";
inline constexpr const char *units = "DATAUNIT";
inline constexpr const char *threshold = "CRTHRESH";
inline constexpr const char *reject_first = "CRREJFST";
inline constexpr const char *zread_switch = "ZREADSW";
inline constexpr const char *zread_time = "ZREADTIM";
inline constexpr const char *step_performed = "CRSTEP";
inline constexpr const char *result = "CRRESULT";
}  // namespace key

// Settings and which of them are given (CRIDCALC_FILE_HAS_* bits).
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

std::string readout_name(int16_t readout_mode);  // MULTI or SINGLE
std::string units_name(int16_t data_units);      // COUNTS or RATE

// The given settings as header cards; `threshold_comment` names what the
// threshold is (as given, or as used by a run).
void write_settings(Header &h, const GivenSettings &s, const char *threshold_comment);

}  // namespace files

#endif
