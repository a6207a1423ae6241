// A refusal of a file named by the caller: a status code of the file layer
// and one line that names the file.
#ifndef CRIDCALC_FILES_FILE_ERROR_H
#define CRIDCALC_FILES_FILE_ERROR_H

#include <stdexcept>
#include <string>

#include "cridcalc/files.h"

namespace files {

struct FileError : std::runtime_error {
    FileError(int32_t code, const std::string &path, const std::string &what)
        : std::runtime_error(path + ": " + what), status(code)
    {
    }
    int32_t status;
};

}  // namespace files

#endif
