/* A test shim, preloaded into the tool: an open() of the path named by
 * CRIDCALC_TEST_GATE first waits until someone opens the FIFO PATH.gate for
 * writing. A batch's worker thus stays at its input's open for as long as a
 * test needs it, whatever the file holds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);

static void wait_at_gate(const char *path, open_fn real)
{
    const char *gated = getenv("CRIDCALC_TEST_GATE");
    if (!gated || strcmp(path, gated) != 0) return;
    char gate[4096];
    snprintf(gate, sizeof gate, "%s.gate", path);
    const int fd = real(gate, O_RDONLY);
    if (fd >= 0) close(fd);
}

static int gated_open(const char *name, const char *path, int flags, va_list modes)
{
    const open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(modes, int) : 0;
    wait_at_gate(path, real);
    return real(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list modes;
    va_start(modes, flags);
    const int fd = gated_open("open", path, flags, modes);
    va_end(modes);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list modes;
    va_start(modes, flags);
    const int fd = gated_open("open64", path, flags, modes);
    va_end(modes);
    return fd;
}
