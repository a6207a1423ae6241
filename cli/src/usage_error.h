// A command line the tool cannot follow: one line naming the option, and
// exit status 2 (bad files end with status 1).
#ifndef CRIDCALC_CLI_USAGE_ERROR_H
#define CRIDCALC_CLI_USAGE_ERROR_H

#include <stdexcept>
#include <string>

namespace cli {

struct UsageError : std::runtime_error {
    explicit UsageError(const std::string &what) : std::runtime_error(what) {}
};

}  // namespace cli

#endif
