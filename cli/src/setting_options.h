// The settings as options of a command, one for each row of the table of
// settings: a code by its name (--mode, --units), a number that the library
// checks (--threshold, --reject-first, --zread-time), a switch as a pair of
// flags (--zread-switch, --no-zread-switch). Each option given overrides the
// file's header.
#ifndef CRIDCALC_CLI_SETTING_OPTIONS_H
#define CRIDCALC_CLI_SETTING_OPTIONS_H

#include <CLI/CLI.hpp>

#include <string>

#include "cridcalc/settings_rows.h"
#include "run_file.h"

namespace cli {

// The text is a number that the library allows for `setting`; else the
// library's sentence.
CLI::Validator library_allows(const char *setting);

class SettingOptions {
public:
    void add_to(CLI::App &app);
    SettingOverrides given() const;

private:
    std::string text_[CRIDCALC_SETTING_COUNT];
    bool on_[CRIDCALC_SETTING_COUNT] = {};
    CLI::Option *option_[CRIDCALC_SETTING_COUNT] = {};
};

}  // namespace cli

#endif
