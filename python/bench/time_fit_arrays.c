/*
 * The benchmark's yardstick: cridcalc_fit_arrays_threaded called from C on an
 * exposure read from raw files (float32 sci, err, time and int16 dq, each
 * reads x rows x cols in time order, native byte order).
 *
 *   time_fit_arrays FOLDER READS ROWS COLS REPEATS [fresh]
 *
 * Runs on the interface's default threads (CRIDCALC_NUM_THREADS, else the
 * usable cores). Prints the fastest of REPEATS calls in seconds and writes the slope plane
 * it computed to FOLDER/slope.bin, so that the caller can check it. The
 * output arrays are allocated once and reused; with `fresh`, each call gets
 * new ones, as a caller that keeps every result must, so that the call's
 * writes meet untouched pages, as those of numpy's fresh arrays do
 * (allocated as numpy allocates large arrays: aligned to 2 MiB and advised
 * to use huge pages).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "cridcalc/arrays.h"

static void *read_file(const char *folder, const char *name, size_t bytes)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE *f = fopen(path, "rb");
    void *data = malloc(bytes);
    if (!f || !data || fread(data, 1, bytes, f) != bytes) {
        fprintf(stderr, "time_fit_arrays: cannot read %s\n", path);
        exit(1);
    }
    fclose(f);
    return data;
}

static cridcalc_array3 array3(void *data, const cridcalc_shape *s, ptrdiff_t element)
{
    cridcalc_array3 a = {data, {(ptrdiff_t)(s->rows * s->cols) * element, (ptrdiff_t)s->cols * element, element}};
    return a;
}

enum { HUGE_PAGE = 2 << 20 };

static void *fresh_block(size_t bytes)
{
    void *data = NULL;
    if (posix_memalign(&data, HUGE_PAGE, bytes) != 0) {
        fprintf(stderr, "time_fit_arrays: out of memory\n");
        exit(1);
    }
    madvise(data, bytes, MADV_HUGEPAGE);
    return data;
}

static cridcalc_array2 plane(const cridcalc_shape *s, ptrdiff_t element)
{
    cridcalc_array2 a = {fresh_block((size_t)(s->rows * s->cols * element)), {(ptrdiff_t)s->cols * element, element}};
    return a;
}

static cridcalc_outputs fresh_outputs(const cridcalc_shape *s)
{
    const cridcalc_outputs out = {plane(s, 4), plane(s, 4), plane(s, 2), plane(s, 2), plane(s, 4),
                                  array3(fresh_block((size_t)(s->reads * s->rows * s->cols) * 2), s, 2)};
    return out;
}

static void free_outputs(const cridcalc_outputs *out)
{
    free(out->sci.data), free(out->err.data), free(out->dq.data), free(out->samp.data), free(out->time.data);
    free(out->sample_dq.data);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc != 6 && !(argc == 7 && strcmp(argv[6], "fresh") == 0)) {
        fprintf(stderr, "usage: time_fit_arrays FOLDER READS ROWS COLS REPEATS [fresh]\n");
        return 2;
    }
    const int fresh = argc == 7;
    const char *folder = argv[1];
    const cridcalc_shape shape = {atoll(argv[2]), atoll(argv[3]), atoll(argv[4])};
    const int repeats = atoi(argv[5]);
    const size_t samples = (size_t)(shape.reads * shape.rows * shape.cols);
    const cridcalc_inputs in = {array3(read_file(folder, "sci.bin", samples * 4), &shape, 4),
                                array3(read_file(folder, "err.bin", samples * 4), &shape, 4),
                                array3(read_file(folder, "dq.bin", samples * 2), &shape, 2),
                                array3(read_file(folder, "time.bin", samples * 4), &shape, 4)};
    cridcalc_outputs out = fresh_outputs(&shape);
    const cridcalc_settings settings = cridcalc_default_settings();
    double best = 1e30;
    for (int k = 0; k < repeats; ++k) {
        cridcalc_outcome outcome;
        if (fresh && k > 0) free_outputs(&out), out = fresh_outputs(&shape);  // their pages untouched until the call
        const double start = now();
        if (cridcalc_fit_arrays_threaded(&shape, &in, &settings, &out, 0, NULL, NULL, &outcome) != 0) {
            fprintf(stderr, "time_fit_arrays: %s\n", outcome.text);
            return 1;
        }
        const double seconds = now() - start;
        if (seconds < best) best = seconds;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/slope.bin", folder);
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(out.sci.data, 4, (size_t)(shape.rows * shape.cols), f) != (size_t)(shape.rows * shape.cols)) {
        fprintf(stderr, "time_fit_arrays: cannot write %s\n", path);
        return 1;
    }
    fclose(f);
    printf("%.6f\n", best);
    return 0;
}
