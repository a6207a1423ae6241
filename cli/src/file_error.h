// A problem with a file named by the user; the text names the file.
#ifndef CRIDCALC_CLI_FILE_ERROR_H
#define CRIDCALC_CLI_FILE_ERROR_H

#include <stdexcept>
#include <string>

namespace cli {

struct FileError : std::runtime_error {
    FileError(const std::string &path, const std::string &what) : std::runtime_error(path + ": " + what) {}
    // A line that names the file already (the file layer's refusals).
    explicit FileError(const std::string &line) : std::runtime_error(line) {}
};

}  // namespace cli

#endif
