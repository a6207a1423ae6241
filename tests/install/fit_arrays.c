/*
 * Runs the array interface of an installed libcridcalc on a small exposure
 * that spans two tiles: 3 rows x 300 columns, 4 reads a second apart, every
 * pixel rising 5 counts per second. Each pixel must come out with a slope of
 * 15 counts (5 counts/s up to 3 s) from its 3 reads after the zeroth read.
 * Prints "fit_arrays: ok" and exits 0 when every pixel does.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include "cridcalc/arrays.h"

enum { READS = 4, ROWS = 3, COLS = 300 };

static float sci[READS][ROWS][COLS], err[READS][ROWS][COLS], time_[READS][ROWS][COLS];
static int16_t dq[READS][ROWS][COLS];
static float slope[ROWS][COLS], sigma[ROWS][COLS], last_time[ROWS][COLS];
static int16_t flags[ROWS][COLS], samples[ROWS][COLS];

static cridcalc_array3 planes3(void *data, size_t element)
{
    return (cridcalc_array3){data, {ROWS * COLS * element, COLS * element, element}};
}

static cridcalc_array2 planes2(void *data, size_t element)
{
    return (cridcalc_array2){data, {COLS * element, element}};
}

int main(void)
{
    for (int k = 0; k < READS; ++k)
        for (int r = 0; r < ROWS; ++r)
            for (int c = 0; c < COLS; ++c) {
                time_[k][r][c] = (float)k;
                sci[k][r][c] = 5.0f * (float)k;
                err[k][r][c] = 1.0f;
            }
    const cridcalc_shape shape = {READS, ROWS, COLS};
    const cridcalc_inputs in = {planes3(sci, sizeof(float)), planes3(err, sizeof(float)),
                                planes3(dq, sizeof(int16_t)), planes3(time_, sizeof(float))};
    const cridcalc_outputs out = {planes2(slope, sizeof(float)),    planes2(sigma, sizeof(float)),
                                  planes2(flags, sizeof(int16_t)),  planes2(samples, sizeof(int16_t)),
                                  planes2(last_time, sizeof(float)), in.dq};
    const cridcalc_settings settings = cridcalc_default_settings();
    cridcalc_outcome outcome;
    if (cridcalc_fit_arrays(&shape, &in, &settings, &out, NULL, NULL, &outcome) != CRIDCALC_ARRAYS_OK) {
        printf("fit_arrays: refused: %s\n", outcome.text);
        return 1;
    }
    int wrong = 0;
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLS; ++c)
            wrong += fabsf(slope[r][c] - 15.0f) > 1e-3f || samples[r][c] != 3 || last_time[r][c] != 3.0f;
    printf("fit_arrays: pixel (2,299) slope %g, samples %d; %d of %d pixels wrong\n", (double)slope[2][299],
           samples[2][299], wrong, ROWS * COLS);
    if (wrong) return 1;
    printf("fit_arrays: ok\n");
    return 0;
}
