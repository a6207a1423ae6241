/* A program as it was built against version 1.1 (its settings struct has no
 * struct_size, its references to the library carry no symbol version), run
 * with the current library: it must get the 1.1 entries, which take its
 * layout and give the results that the current entries give for the same
 * settings. Exits 0 when all holds, else prints what failed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "declarations_1_1.h"

enum { READS = 5, ROWS = 2, COLS = 3, PIXELS = ROWS * COLS };

/* The 1.2 layout, to call the current entry beside the 1.1 one (a library
 * with a longer struct takes it too, by its struct_size). */
typedef struct settings_1_2 {
    uint32_t struct_size;
    int16_t readout_mode, data_units;
    float reject_threshold;
    int16_t reject_first, zread_switch;
    double zread_time;
    int16_t method;
    float read_noise, gain;
} settings_1_2;
typedef int32_t (*init_1_2_fn)(settings_1_2 *, uint32_t);
typedef int32_t (*fit_1_2_fn)(const cridcalc_shape *, const cridcalc_inputs *, const settings_1_2 *,
                              const cridcalc_outputs *, cridcalc_message_fn, void *, cridcalc_outcome *);

static int failures;

static void expect(int holds, const char *what)
{
    if (!holds) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

struct exposure {
    float sci[READS][ROWS][COLS], err[READS][ROWS][COLS], time[READS][ROWS][COLS];
    int16_t dq[READS][ROWS][COLS];
    float out_sci[ROWS][COLS], out_err[ROWS][COLS], out_time[ROWS][COLS];
    int16_t out_dq[ROWS][COLS], out_samp[ROWS][COLS], sample_dq[READS][ROWS][COLS];
};

/* Ramps of 10 counts a read, pixel p with a jump of 100 p from read 3 on. */
static void fill(struct exposure *e)
{
    memset(e, 0, sizeof *e);
    for (int k = 0; k < READS; ++k)
        for (int p = 0; p < PIXELS; ++p) {
            e->sci[k][p / COLS][p % COLS] = 10.0f * k + (k >= 3 ? 100.0f * p : 0.0f);
            e->err[k][p / COLS][p % COLS] = 1.0f;
            e->time[k][p / COLS][p % COLS] = 1.0f + k;
        }
}

static cridcalc_array3 plane3(void *data, size_t element)
{
    cridcalc_array3 a = {data, {(ptrdiff_t)(ROWS * COLS * element), (ptrdiff_t)(COLS * element), (ptrdiff_t)element}};
    return a;
}

static cridcalc_array2 plane2(void *data, size_t element)
{
    cridcalc_array2 a = {data, {(ptrdiff_t)(COLS * element), (ptrdiff_t)element}};
    return a;
}

static void views(struct exposure *e, cridcalc_inputs *in, cridcalc_outputs *out)
{
    in->sci = plane3(e->sci, 4), in->err = plane3(e->err, 4), in->dq = plane3(e->dq, 2), in->time = plane3(e->time, 4);
    out->sci = plane2(e->out_sci, 4), out->err = plane2(e->out_err, 4), out->dq = plane2(e->out_dq, 2);
    out->samp = plane2(e->out_samp, 2), out->time = plane2(e->out_time, 4);
    out->sample_dq = plane3(e->sample_dq, 2);
}

int main(void)
{
    void *bound = (void *)&cridcalc_fit_arrays;
    expect(bound == dlvsym(RTLD_DEFAULT, "cridcalc_fit_arrays", "CRIDCALC_ARRAYS_1.1"),
           "an unversioned reference is bound to the 1.1 entry");
    const init_1_2_fn init_1_2 = (init_1_2_fn)dlvsym(RTLD_DEFAULT, "cridcalc_init_settings", "CRIDCALC_ARRAYS_1.2");
    const fit_1_2_fn fit_1_2 = (fit_1_2_fn)dlvsym(RTLD_DEFAULT, "cridcalc_fit_arrays", "CRIDCALC_ARRAYS_1.2");
    expect(init_1_2 && fit_1_2, "the 1.2 entries are there");
    if (failures) return 1;

    cridcalc_settings old = cridcalc_default_settings();
    expect(old.readout_mode == 2 && old.data_units == 1 && old.reject_threshold == 0.0f && old.reject_first == 0 &&
               old.zread_switch == 0 && old.zread_time == 0.0,
           "the 1.1 defaults in the 1.1 layout");
    old.reject_threshold = 3.0f, old.reject_first = 1;
    settings_1_2 now;
    expect(init_1_2(&now, sizeof now) == 0 && now.struct_size == sizeof now, "the 1.2 defaults carry their size");
    now.reject_threshold = 3.0f, now.reject_first = 1;

    static struct exposure a, b;
    cridcalc_inputs in;
    cridcalc_outputs out;
    cridcalc_shape shape = {READS, ROWS, COLS};
    cridcalc_outcome outcome;
    fill(&a), fill(&b);
    views(&a, &in, &out);
    expect(cridcalc_fit_arrays(&shape, &in, &old, &out, NULL, NULL, &outcome) == 0, "the 1.1 entry runs");
    expect(outcome.threshold_used == 3.0f, "with the 1.1 caller's threshold");
    views(&b, &in, &out);
    expect(fit_1_2(&shape, &in, &now, &out, NULL, NULL, &outcome) == 0, "the 1.2 entry runs");
    expect(memcmp(a.out_sci, b.out_sci, sizeof a.out_sci) == 0 && memcmp(a.out_err, b.out_err, sizeof a.out_err) == 0 &&
               memcmp(a.out_time, b.out_time, sizeof a.out_time) == 0 && memcmp(a.out_dq, b.out_dq, sizeof a.out_dq) == 0 &&
               memcmp(a.out_samp, b.out_samp, sizeof a.out_samp) == 0 &&
               memcmp(a.sample_dq, b.sample_dq, sizeof a.sample_dq) == 0,
           "both entries give the same bits");
    expect(a.out_samp[0][0] == READS - 2 && (a.sample_dq[3][0][2] & 0x0200), "the 1.1 caller's settings acted: read 1 forced out, the jump found");

    old.reject_threshold = -1.0f;
    views(&a, &in, &out);
    expect(cridcalc_fit_arrays(&shape, &in, &old, &out, NULL, NULL, &outcome) == 8 &&
               strstr(outcome.text, "reject_threshold -1") != NULL,
           "the 1.1 entry refuses a setting outside its allowed values");
    return failures ? 1 : 0;
}
