/*
 * IDL_Message for hosts that do not provide one (GDL): prints the message
 * text to standard output, one line per message. The library passes the text
 * as the one variable argument after code and action; a text that does not
 * end in a newline gets one, as an IDL informational message would.
 * While the environment variable IDL_MESSAGE_QUIET is 1 nothing is printed,
 * as IDL prints no informational message while !QUIET is set (GDL's !QUIET
 * cannot be seen from here; idl/cridcalc.pro sets both).
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) void IDL_Message(int code, int action, ...)
{
    (void)code;
    (void)action;
    va_list args;
    va_start(args, action);
    const char *text = va_arg(args, const char *);
    va_end(args);
    const char *quiet = getenv("IDL_MESSAGE_QUIET");
    if (text == NULL || (quiet != NULL && strcmp(quiet, "1") == 0)) return;
    fputs(text, stdout);
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
}
