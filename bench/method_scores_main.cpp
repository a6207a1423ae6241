// Scores both fitting methods on the simulator's exposures of 6, 26 and 51
// reads (256 x 256 pixels, read noise 20 counts, reads 10 s apart, jumps on
// 2 % and spikes on 1 % of the pixels) and prints a table of the scores;
// with a file name, also writes every clean pixel's pull as CSV
// (reads,method,pull) for docs/methods/plot_pulls.py.
//   method_scores [PULLS.csv]
#include <cstdio>

#include "cridcalc/arrays.h"
#include "method_scores.h"

int main(int argc, char **argv)
{
    std::FILE *csv = argc > 1 ? std::fopen(argv[1], "w") : nullptr;
    if (argc > 1 && csv == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    if (csv) std::fprintf(csv, "reads,method,pull\n");
    std::printf("| reads | method | median pull | beyond 3 sigma | false detections | jumps found | "
                "strong jumps found | 3-5 sigma jumps found |\n|---|---|---|---|---|---|---|---|\n");
    for (const int reads : {6, 26, 51}) {
        cli::Simulation sim;
        sim.reads = reads;
        for (const int16_t method : {int16_t(CRIDCALC_METHOD_EXACT), int16_t(CRIDCALC_METHOD_OPTIMAL)}) {
            const MethodScores s = score_method(sim, method);
            const char *name = method == CRIDCALC_METHOD_OPTIMAL ? "optimal" : "exact";
            std::printf("| %d | %s | %.3f | %.2f %% | %.3f %% | %.1f %% | %.1f %% | %.1f %% |\n", reads, name,
                        s.median_pull, 100 * s.beyond_3_sigma, 100 * s.false_detections,
                        100.0 * s.jumps_found / s.jumps, 100.0 * s.strong_found / s.strong_jumps,
                        100.0 * s.weak_found / s.weak_jumps);
            if (csv)
                for (float pull : s.pulls) std::fprintf(csv, "%d,%s,%.4f\n", reads, name, pull);
        }
    }
    if (csv) std::fclose(csv);
    return 0;
}
