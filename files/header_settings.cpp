#include "header_settings.h"

#include <cctype>
#include <cmath>
#include <utility>
#include <vector>

#include "cridcalc/files.h"
#include "cridcalc/records.h"
#include "fits_writer.h"
#include "input_fits.h"

namespace files {
namespace {

int16_t parse_choice(const InputFits &in, const char *name, const std::string &value,
                     const std::vector<std::pair<std::string, int16_t>> &choices)
{
    std::string names;
    for (const auto &[text, code] : choices) {
        if (upper(value) == text) return code;
        names += (names.empty() ? "" : ", ") + text;
    }
    in.fail(std::string("keyword ") + name + " = '" + value + "' is not one of " + names, CRIDCALC_FILES_E_SETTING);
}

int16_t whole_number_key(const InputFits &in, const char *name, double value, int low, int high)
{
    if (value != std::floor(value) || value < low || value > high)
        in.fail(std::string("keyword ") + name + " must be a whole number from " + std::to_string(low) + " to " +
                    std::to_string(high),
                CRIDCALC_FILES_E_SETTING);
    return static_cast<int16_t>(value);
}

constexpr int16_t SINGLE_READ_MODE = 1;

}  // namespace

std::string upper(std::string text)
{
    while (!text.empty() && text.back() == ' ') text.pop_back();
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

GivenSettings read_settings(const InputFits &in)
{
    GivenSettings s;
    cridcalc_settings &v = s.values;
    if (auto t = in.text_key(key::readout)) {
        v.readout_mode = parse_choice(in, key::readout, *t, {{"MULTI", MULTI_SAMPLE_MODE}, {"SINGLE", SINGLE_READ_MODE}});
        s.given |= CRIDCALC_FILE_HAS_READMODE;
    }
    if (auto t = in.text_key(key::units)) {
        v.data_units = parse_choice(in, key::units, *t, {{"COUNTS", UNITS_COUNTS}, {"RATE", UNITS_RATE}});
        s.given |= CRIDCALC_FILE_HAS_UNITS;
    }
    if (auto n = in.number_key(key::threshold)) {
        if (!(*n >= 0.0) || *n > 3.4e38)
            in.fail(std::string("keyword ") + key::threshold + " must be 0 or above", CRIDCALC_FILES_E_SETTING);
        v.reject_threshold = static_cast<float>(*n);
        s.given |= CRIDCALC_FILE_HAS_THRESHOLD;
    }
    if (auto n = in.number_key(key::reject_first)) {
        v.reject_first = whole_number_key(in, key::reject_first, *n, 0, 32767);
        s.given |= CRIDCALC_FILE_HAS_REJECT_FIRST;
    }
    if (auto b = in.logical_key(key::zread_switch)) {
        v.zread_switch = *b ? 1 : 0;
        s.given |= CRIDCALC_FILE_HAS_ZREAD_SWITCH;
    }
    if (auto n = in.number_key(key::zread_time)) {
        v.zread_time = *n;
        s.given |= CRIDCALC_FILE_HAS_ZREAD_TIME;
    }
    return s;
}

void apply_overrides(GivenSettings &into, const GivenSettings &o)
{
    cridcalc_settings &v = into.values;
    if (o.given & CRIDCALC_FILE_HAS_READMODE) v.readout_mode = o.values.readout_mode;
    if (o.given & CRIDCALC_FILE_HAS_UNITS) v.data_units = o.values.data_units;
    if (o.given & CRIDCALC_FILE_HAS_THRESHOLD) v.reject_threshold = o.values.reject_threshold;
    if (o.given & CRIDCALC_FILE_HAS_REJECT_FIRST) v.reject_first = o.values.reject_first;
    if (o.given & CRIDCALC_FILE_HAS_ZREAD_SWITCH) v.zread_switch = o.values.zread_switch;
    if (o.given & CRIDCALC_FILE_HAS_ZREAD_TIME) v.zread_time = o.values.zread_time;
    into.given |= o.given;
}

std::string readout_name(int16_t readout_mode) { return readout_mode == MULTI_SAMPLE_MODE ? "MULTI" : "SINGLE"; }
std::string units_name(int16_t data_units) { return data_units == UNITS_RATE ? "RATE" : "COUNTS"; }

void write_settings(Header &h, const GivenSettings &s, const char *threshold_comment)
{
    const cridcalc_settings &v = s.values;
    if (s.given & CRIDCALC_FILE_HAS_READMODE)
        h.text(key::readout, readout_name(v.readout_mode), "readout mode: MULTI (processed) or SINGLE");
    if (s.given & CRIDCALC_FILE_HAS_UNITS) h.text(key::units, units_name(v.data_units), "units of SCI and ERR: COUNTS or RATE");
    // Written in double precision so that the float value reads back exactly.
    if (s.given & CRIDCALC_FILE_HAS_THRESHOLD) h.number(key::threshold, v.reject_threshold, threshold_comment);
    if (s.given & CRIDCALC_FILE_HAS_REJECT_FIRST)
        h.integer(key::reject_first, v.reject_first, "samples after the zeroth read rejected");
    if (s.given & CRIDCALC_FILE_HAS_ZREAD_SWITCH)
        h.logical(key::zread_switch, v.zread_switch == 1, "zeroth-read substitution enabled");
    if (s.given & CRIDCALC_FILE_HAS_ZREAD_TIME) h.number(key::zread_time, v.zread_time, "time given to substituted pixels, s");
}

}  // namespace files
