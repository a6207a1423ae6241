// Message reporting: every line goes to the host through its IDL_Message
// routine as an informational message; the library prints nothing itself.
#include <cstdio>

#include "cridcalc/cridcalc.h"

extern "C" {

char MsgText[MSG_TEXT_SIZE];

void r_message(const char *text)
{
    IDL_Message(IDL_M_NAMED_GENERIC, IDL_MSG_INFO, text);
}

// The line is built in a buffer of its own so that MsgText keeps the caller's
// text. A text too long for the line is cut so that the newline still ends
// it: the prefix (14 characters), at most 145 characters of text, "\n", NUL.
void r_warn(const char *text)
{
    static constexpr char prefix[] = " *** WARNING: ";
    constexpr int max_text = MSG_TEXT_SIZE - (sizeof prefix - 1) - 2;
    char line[MSG_TEXT_SIZE];
    std::snprintf(line, sizeof line, "%s%.*s\n", prefix, max_text, text);
    IDL_Message(IDL_M_NAMED_GENERIC, IDL_MSG_INFO, line);
}

}  // extern "C"
