/*
 * Runs an exposure file through the step with the file library of an
 * installed libcridcalc, as `cridcalc run IN OUT` does. Prints
 * "run_file: ok, N pixels fitted" and exits 0 when the run succeeds and
 * fits every pixel of the file.
 *   run_file IN OUT
 */
#include <stdio.h>

#include "cridcalc/files.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: run_file IN OUT\n");
        return 2;
    }
    cridcalc_file_run_request request = {0};
    request.in = argv[1];
    request.out = argv[2];
    request.overrides = cridcalc_default_settings();
    cridcalc_file_run_summary summary;
    cridcalc_files_outcome outcome;
    if (cridcalc_file_run(&request, NULL, NULL, &summary, &outcome) != CRIDCALC_FILES_OK) {
        fprintf(stderr, "run_file: %s\n", outcome.text);
        return 1;
    }
    const long long pixels = (long long)summary.shape.rows * summary.shape.cols;
    if (pixels == 0 || summary.fitted != pixels) {
        fprintf(stderr, "run_file: %lld of %lld pixels fitted\n", (long long)summary.fitted, pixels);
        return 1;
    }
    printf("run_file: ok, %lld pixels fitted\n", pixels);
    return 0;
}
