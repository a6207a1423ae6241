/*
 * Moves an exposure's settings between FITS header cards and the library's settings struct, driven
 * by the library's table of rows. Reading turns a keyword into a double by the form of its row and
 * hands it to the library; writing and the history turn the stored value back into a name, T or F,
 * or a number. Bit i of the given mask stands for row i: reading sets it, and overriding and
 * writing look at it, so a default is not mistaken for a value the header gave.
 */
#include "header_settings.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cridcalc/files.h"
#include "cridcalc/settings_rows.h"
#include "fits_writer.h"
#include "input_fits.h"

namespace files {
namespace {

// given_bit makes the mask from a row's index alone, so a flag that changed its bit would mark
// another setting without any error at run time. The build stops here instead.
static_assert(CRIDCALC_FILE_HAS_READMODE == 1u << 0 && CRIDCALC_FILE_HAS_UNITS == 1u << 1 &&
                  CRIDCALC_FILE_HAS_THRESHOLD == 1u << 2 && CRIDCALC_FILE_HAS_REJECT_FIRST == 1u << 3 &&
                  CRIDCALC_FILE_HAS_ZREAD_SWITCH == 1u << 4 && CRIDCALC_FILE_HAS_ZREAD_TIME == 1u << 5 &&
                  CRIDCALC_FILE_HAS_METHOD == 1u << 6 && CRIDCALC_FILE_HAS_READ_NOISE == 1u << 7 &&
                  CRIDCALC_FILE_HAS_GAIN == 1u << 8,
              "a setting's CRIDCALC_FILE_HAS_ bit is 1 << its row in the table");

uint32_t given_bit(int row) { return 1u << row; }

bool is_threshold(const cridcalc_setting_row &row) { return std::strcmp(row.name, "reject_threshold") == 0; }

std::string choice_name(const cridcalc_setting_row &row, double code)
{
    for (const cridcalc_choice_row &c : cridcalc_choice_rows)
        if (std::strcmp(c.setting, row.name) == 0 && c.code == code) return upper(c.name);
    return std::to_string(static_cast<long>(code));
}

// Both sides go through upper, so case and trailing blanks do not matter. The search gathers this
// setting's names as it goes, so that the refusal after a fruitless loop can list them all.
double parse_choice(const InputFits &in, const cridcalc_setting_row &row, const std::string &value)
{
    std::string names;
    for (const cridcalc_choice_row &c : cridcalc_choice_rows) {
        if (std::strcmp(c.setting, row.name) != 0) continue;
        if (upper(value) == upper(c.name)) return c.code;
        names += (names.empty() ? "" : ", ") + upper(c.name);
    }
    in.fail(std::string("keyword ") + row.keyword + " = '" + value + "' is not one of " + names,
            CRIDCALC_FILES_E_SETTING);
}

// The keyword's value as a number for the library, if the header has it.
std::optional<double> header_value(const InputFits &in, const cridcalc_setting_row &row)
{
    // An absent keyword gives nullopt in every form. Whole and real settings share the default
    // branch, which does not test that a whole setting is whole.
    switch (row.form) {
    case CRIDCALC_FORM_CHOICE:
        if (auto text = in.text_key(row.keyword)) return parse_choice(in, row, *text);
        return std::nullopt;
    case CRIDCALC_FORM_SWITCH:
        if (auto on = in.logical_key(row.keyword)) return *on ? 1.0 : 0.0;
        return std::nullopt;
    default: return in.number_key(row.keyword);
    }
}

std::string number_text(double value)
{
    // Nine significant digits tell any two floats apart: 0.1f prints as 0.100000001. The longest
    // result, with sign and exponent, is well within 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string value_text(const cridcalc_setting_row &row, double value)
{
    switch (row.form) {
    case CRIDCALC_FORM_CHOICE: return choice_name(row, value);
    case CRIDCALC_FORM_SWITCH: return value == 1 ? "T" : "F";
    default: return number_text(value);
    }
}

}  // namespace

std::string upper(std::string text)
{
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // toupper is defined for unsigned char values only, and a plain char above 127 may be
    // negative.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

GivenSettings read_settings(const InputFits &in)
{
    GivenSettings s;
    for (int i = 0; i < CRIDCALC_SETTING_COUNT; ++i) {
        const cridcalc_setting_row &row = cridcalc_setting_rows[i];
        const std::optional<double> value = header_value(in, row);
        if (!value) continue;
        cridcalc_outcome refused;
        if (cridcalc_set_setting(&s.values, row.name, *value, &refused) != CRIDCALC_ARRAYS_OK)
            in.fail(std::string("keyword ") + row.keyword + ": " + refused.text, CRIDCALC_FILES_E_SETTING);
        // Marked only once the library has accepted the value; an absent keyword skips this and
        // leaves the default with its bit clear.
        s.given |= given_bit(i);
    }
    return s;
}

void apply_overrides(GivenSettings &into, const GivenSettings &o)
{
    // With into.given 011 and o.given 110 in binary, rows 1 and 2 come from o, row 0 stays, and
    // the mask ends as 111.
    for (int i = 0; i < CRIDCALC_SETTING_COUNT; ++i)
        if (o.given & given_bit(i)) cridcalc_copy_setting(&into.values, &o.values, &cridcalc_setting_rows[i]);
    into.given |= o.given;
}

std::vector<std::string> setting_keywords()
{
    std::vector<std::string> names;
    for (const cridcalc_setting_row &row : cridcalc_setting_rows) names.push_back(row.keyword);
    return names;
}

void write_settings(Header &h, const GivenSettings &s, const char *threshold_comment)
{
    for (int i = 0; i < CRIDCALC_SETTING_COUNT; ++i) {
        if (!(s.given & given_bit(i))) continue;
        const cridcalc_setting_row &row = cridcalc_setting_rows[i];
        const double value = cridcalc_setting_value(&s.values, &row);
        const char *comment = is_threshold(row) ? threshold_comment : row.help;
        switch (row.form) {
        case CRIDCALC_FORM_CHOICE: h.text(row.keyword, choice_name(row, value), comment); break;
        case CRIDCALC_FORM_SWITCH: h.logical(row.keyword, value == 1, comment); break;
        case CRIDCALC_FORM_WHOLE: h.integer(row.keyword, static_cast<int64_t>(value), comment); break;
        // In double precision, so that a float reads back exactly.
        default: h.number(row.keyword, value, comment); break;
        }
    }
}

std::vector<std::string> settings_history(const cridcalc_settings &s, float threshold_used)
{
    // A HISTORY card has 72 columns after its keyword, so 70 fits in one. Items are not split: a
    // line of 60 characters and an item of 11 would make 71, so the item starts a new line.
    constexpr size_t kLine = 70;
    std::vector<std::string> lines{" "};
    for (const cridcalc_setting_row &row : cridcalc_setting_rows) {
        std::string item = std::string(" ") + row.keyword + "=" + value_text(row, cridcalc_setting_value(&s, &row));
        if (is_threshold(row)) item += " (used " + number_text(threshold_used) + ")";
        if (lines.back().size() + item.size() > kLine) lines.push_back(" ");
        lines.back() += item;
    }
    return lines;
}

}  // namespace files
