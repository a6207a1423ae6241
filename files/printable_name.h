// File names written where only some bytes may go: FITS headers take
// printable ASCII, JSON takes UTF-8, a terminal should see no control
// bytes. Every byte that may not go is written as \xHH (two upper-case hex
// digits), and so is the backslash itself, so that the name's bytes can
// always be recovered: each \xHH stands for the byte HH, nothing else does.
#ifndef CRIDCALC_FILES_PRINTABLE_NAME_H
#define CRIDCALC_FILES_PRINTABLE_NAME_H

#include <string>

namespace files {

// ascii_only: only printable ASCII is kept (for FITS headers); otherwise
// valid UTF-8 sequences of printable characters are kept too.
std::string printable_name(const std::string &name, bool ascii_only);

}  // namespace files

#endif
