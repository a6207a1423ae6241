// Message reporting: every line goes to the host through its IDL_Message
// routine as an informational message; the library prints nothing itself.
#include <cstdio>

#include "cridcalc/cridcalc.h"
#include "report.h"

extern "C" {

char MsgText[MSG_TEXT_SIZE];

void r_message(const char *text)
{
    IDL_Message(IDL_M_NAMED_GENERIC, IDL_MSG_INFO, text);
}

// The line is built in a buffer of its own so that MsgText keeps the caller's
// text.
void r_warn(const char *text)
{
    const cridcalc::WarningLine line = cridcalc::warning_line(text);
    IDL_Message(IDL_M_NAMED_GENERIC, IDL_MSG_INFO, line.text);
}

}  // extern "C"
