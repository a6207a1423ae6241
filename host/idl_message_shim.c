/*
 * IDL_Message for hosts that do not provide one (GDL): prints the message
 * text to standard output, one line per message. The library passes the text
 * as the one variable argument after code and action; a text that does not
 * end in a newline gets one, as an IDL informational message would.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

__attribute__((visibility("default"))) void IDL_Message(int code, int action, ...)
{
    (void)code;
    (void)action;
    va_list args;
    va_start(args, action);
    const char *text = va_arg(args, const char *);
    va_end(args);
    if (text == NULL) return;
    fputs(text, stdout);
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
}
