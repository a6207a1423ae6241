// The option lines of the tool's --help, and so of its man page: each
// option's names and value type, then its description with the values it
// takes and its default in words, e.g.
//   --reads INT        number of reads, the zeroth read included (2 to 1000; default 16)
#ifndef CRIDCALC_CLI_HELP_FORMAT_H
#define CRIDCALC_CLI_HELP_FORMAT_H

#include <CLI/CLI.hpp>

namespace cli {

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option *option, bool positional) const override;
    std::string make_option_opts(const CLI::Option *option) const override;
    std::string make_option_desc(const CLI::Option *option) const override;
};

}  // namespace cli

#endif
