/*
 * Calls the library the way a host does, on a synthetic exposure built in
 * memory: 256 x 256 pixels, 10 reads of a ramp rising 25 counts per second,
 * with a cosmic-ray jump in every 100th pixel. Prints the settings lines the
 * library reports and a short summary of the output planes.
 */
#include <stdio.h>
#include <stdlib.h>

#include "cridcalc/cridcalc.h"

enum { READS = 10 };

static void fill_exposure(ExposureInfo *info, GroupStack *stack)
{
    info->sample_count = READS;
    info->readout_mode = MULTI_SAMPLE_MODE;
    info->data_units = UNITS_COUNTS;
    info->reject_threshold = 0.0f; /* the library's default */
    info->reject_first = 0;
    info->zread_switch = 0;
    ImageGroup *last = stack_group(stack, 0);
    last->row_count = PLANE_ROWS;
    last->col_count = PLANE_COLS;
    for (int g = 0; g < READS; ++g) {
        ImageGroup *group = stack_group(stack, g);
        const int m = READS - 1 - g; /* sample m: the zeroth read is the last group */
        for (int r = 0; r < PLANE_ROWS; ++r) {
            for (int c = 0; c < PLANE_COLS; ++c) {
                const int jump = (r * PLANE_COLS + c) % 100 == 0 && m >= 6 ? 300 : 0;
                group->time[r][c] = 2.0f * (float)m;
                group->sci[r][c] = 50.0f * (float)m + (float)jump;
                group->err[r][c] = 30.0f;
                group->dq[r][c] = 0;
            }
        }
    }
}

int main(void)
{
    ExposureInfo *info = calloc(1, sizeof *info);
    GroupStack *stack = calloc(1, group_stack_size(READS));
    ImageGroup *out = calloc(1, sizeof *out);
    if (!info || !stack || !out) return 1;
    fill_exposure(info, stack);

    void *argv[3] = {info, stack, out};
    const int32_t result = do_cridcalc(3, argv);

    long jumps = 0;
    for (int r = 0; r < PLANE_ROWS; ++r)
        for (int c = 0; c < PLANE_COLS; ++c) jumps += (stack_group(stack, 0)->dq[r][c] & CR_FLAG) != 0;
    printf("result %d, status %d, threshold used %g\n", result, status, (double)info->reject_threshold);
    printf("pixel (0,0): slope %g counts, sigma %g, samples %d, last time %g\n", (double)out->sci[0][0],
           (double)out->err[0][0], out->samp[0][0], (double)out->time[0][0]);
    printf("pixel (0,1): slope %g counts, sigma %g, samples %d, last time %g\n", (double)out->sci[0][1],
           (double)out->err[0][1], out->samp[0][1], (double)out->time[0][1]);
    printf("pixels with a jump flagged in the last read: %ld of %d\n", jumps, PLANE_ROWS * PLANE_COLS);
    free(out);
    free(stack);
    free(info);
    return result;
}
