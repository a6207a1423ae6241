/*
 * Turns the library's table of settings into command-line options, and the parsed options back
 * into overrides. add_to binds each row's option to a slot of this object; after parsing, given
 * reads the slots by the same index. So add_to must run first, and the object must stay in place
 * until parsing is done. Which numbers are allowed is left to the library, asked both while
 * parsing and in given.
 */
#include "setting_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "usage_error.h"

namespace cli {
namespace {

// Keyed by the table's spelling, so a name typed in another case is rewritten to it; choice_code
// compares exactly and relies on that.
std::map<std::string, std::string> choice_names(const cridcalc_setting_row &row)
{
    std::map<std::string, std::string> names;
    for (const cridcalc_choice_row &c : cridcalc_choice_rows)
        if (std::strcmp(c.setting, row.name) == 0) names[c.name] = c.name;
    return names;
}

int16_t choice_code(const cridcalc_setting_row &row, const std::string &name)
{
    for (const cridcalc_choice_row &c : cridcalc_choice_rows)
        if (std::strcmp(c.setting, row.name) == 0 && name == c.name) return c.code;
    throw UsageError(std::string("--") + row.option + ": '" + name + "' is not a name of its codes");
}

std::string value_name(const cridcalc_setting_row &row)
{
    if (row.form == CRIDCALC_FORM_WHOLE) return "N";
    if (row.form == CRIDCALC_FORM_REAL) return "NUMBER";
    std::string name = row.option;
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The whole text as a number, or false.
bool number_of(const std::string &text, double &value)
{
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use: "12x" leaves end at the x and fails,
    // "1e3" reaches the terminator.
    return !text.empty() && end != text.c_str() && *end == '\0';
}

// Sets `setting` in `s` to `value`, or gives the library's refusal.
std::string set_by_library(cridcalc_settings &s, const char *setting, double value)
{
    cridcalc_outcome outcome;
    return cridcalc_set_setting(&s, setting, value, &outcome) == CRIDCALC_ARRAYS_OK ? std::string() : outcome.text;
}

}  // namespace

CLI::Validator library_allows(const char *setting)
{
    // The lambda keeps only the pointer, so the setting's name must outlive the validator.
    return CLI::Validator(
        [setting](std::string &text) -> std::string {
            double value = 0;
            if (!number_of(text, value)) return "'" + text + "' is not a number";
            // A throwaway copy of the defaults takes the value; an empty text returned means
            // accepted.
            cridcalc_settings scratch = cridcalc_default_settings();
            const std::string refused = set_by_library(scratch, setting, value);
            return refused.empty() ? refused : "'" + text + "': " + refused;
        },
        "");
}

void SettingOptions::add_to(CLI::App &app)
{
    for (int i = 0; i < CRIDCALC_SETTING_COUNT; ++i) {
        const cridcalc_setting_row &row = cridcalc_setting_rows[i];
        const std::string name = std::string("--") + row.option;
        if (row.form == CRIDCALC_FORM_SWITCH)
            option_[i] = app.add_flag(name + ",!--no-" + row.option, on_[i], std::string(row.help) + " (on, or off)");
        else if (row.form == CRIDCALC_FORM_CHOICE)
            option_[i] = app.add_option(name, text_[i], row.help)->type_name(value_name(row))->transform(
                CLI::IsMember(choice_names(row), CLI::ignore_case));
        else
            option_[i] = app.add_option(name, text_[i], row.help)->type_name(value_name(row))->check(
                library_allows(row.name));
    }
}

SettingOverrides SettingOptions::given() const
{
    SettingOverrides o;
    for (int i = 0; i < CRIDCALC_SETTING_COUNT; ++i) {
        // An option not given keeps its default value and a clear bit, so the file's header
        // decides.
        if (!*option_[i]) continue;
        const cridcalc_setting_row &row = cridcalc_setting_rows[i];
        double value = on_[i] ? 1.0 : 0.0;
        if (row.form == CRIDCALC_FORM_CHOICE) value = choice_code(row, text_[i]);
        else if (row.form != CRIDCALC_FORM_SWITCH) number_of(text_[i], value);
        const std::string refused = set_by_library(o.values, row.name, value);
        if (!refused.empty()) throw UsageError("--" + std::string(row.option) + ": " + refused);
        // Row 3 sets bit value 8; the 32 bits limit the table to 32 rows.
        o.given |= 1u << i;
    }
    return o;
}

}  // namespace cli
