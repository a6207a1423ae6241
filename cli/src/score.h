// Scores a run of the step on a simulated exposure against the truth, with
// the bounds that the simulation's noise sets for each score.
#ifndef CRIDCALC_CLI_SCORE_H
#define CRIDCALC_CLI_SCORE_H

#include <cstdio>
#include <utility>
#include <vector>

#include "exposure.h"
#include "simulate.h"

namespace cli {

// Injected events of one kind and what became of them.
struct EventScore {
    long injected = 0, found = 0;
    long strong = 0, strong_found = 0;  // at least 10 sigma
    long first_sample_too = 0;  // found, and the first fitted sample was rejected with it
    long too_few_samples = 0;  // in a pixel with at most two samples to fit, where nothing can be rejected
    long on_first_read = 0, on_last_read = 0, on_flagged = 0, beside_other = 0, neighbour_instead = 0;
    long tilted_fit = 0;  // a jump that the first fit's tilt may hide in a short ramp
    long unexplained = 0;
    std::vector<std::pair<int, int>> unexplained_pixels;  // the first few, to inspect
};

struct Score {
    long pixels = 0;
    EventScore jumps, spikes;
    long too_short = 0, rejected_when_too_short = 0;  // pixels with at most two samples to fit
    long clean = 0, false_detections = 0;
    double false_expected_max = 0;  // expected number at most, from the noise
    long fully_fitted = 0;
    double median_z = 0, median_expected = 0, median_tolerance = 0;
    double median_z_all = 0;

    double false_bound() const;
    bool within_bounds() const;
};

// `before` is the simulated exposure as written (the flags set beforehand);
// `after` the same exposure after the step, `outcome` the step's results.
Score score_run(const Simulation &sim, const Exposure &before, const Exposure &after, const RunOutcome &outcome,
                const Truth &truth);

void print_score(const Score &score, std::FILE *out);

}  // namespace cli

#endif
