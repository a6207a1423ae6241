// A problem with a file named by the user; the text names the file.
#ifndef CRIDCALC_CLI_FILE_ERROR_H
#define CRIDCALC_CLI_FILE_ERROR_H

#include <stdexcept>
#include <string>

#include "cridcalc/files.h"

namespace cli {

// A text with its control bytes, invalid UTF-8 and backslashes written as
// \xHH (the file layer's rule for names).
inline std::string printable_text(const std::string &text)
{
    std::string out(cridcalc_files_printable_name(text.c_str(), 0, nullptr, 0) + 1, '\0');
    out.resize(cridcalc_files_printable_name(text.c_str(), 0, &out[0], out.size()));
    return out;
}

// A file name for messages: printable, so that no control byte or invalid
// UTF-8 reaches the terminal or a log, and in single quotes, so that a name
// with blanks or colons is told apart from the text around it.
inline std::string quoted_name(const std::string &path) { return "'" + printable_text(path) + "'"; }

// A message of the file layer, "<path>: why", with the path quoted.
inline std::string with_quoted_name(const std::string &path, const std::string &line)
{
    const std::string prefix = path + ": ";
    return line.compare(0, prefix.size(), prefix) == 0 ? quoted_name(path) + line.substr(path.size()) : line;
}

struct FileError : std::runtime_error {
    FileError(const std::string &path, const std::string &what) : std::runtime_error(quoted_name(path) + ": " + what) {}
    // A line that names the file already (the file layer's refusals).
    explicit FileError(const std::string &line) : std::runtime_error(line) {}
};

}  // namespace cli

#endif
