// The two fitting methods scored on the simulator's exposures: how honest
// their sigmas are on clean pixels, how often they flag a clean pixel, and
// which injected jumps they find at their own read.
#ifndef CRIDCALC_BENCH_METHOD_SCORES_H
#define CRIDCALC_BENCH_METHOD_SCORES_H

#include <cstdint>
#include <vector>

#include "simulate.h"

struct MethodScores {
    long clean = 0;               // pixels without an injected event or a flag set beforehand
    double median_pull = 0;       // median |fitted - true rate| / sigma over the clean pixels
    double beyond_3_sigma = 0;    // fraction of clean pixels with |pull| > 3
    double false_detections = 0;  // fraction of clean pixels with a sample marked
    long jumps = 0, jumps_found = 0;                // every injected jump, and those marked at their read
    long strong_jumps = 0, strong_found = 0;        // at least 10 sigma of their difference
    long weak_jumps = 0, weak_found = 0;            // 3 to 5 sigma
    std::vector<float> pulls;     // (fitted - true) / sigma of every clean pixel
};

// Simulates `sim` (its reads, size and seed), runs the step with `method`
// (the optimal one with the simulation's read noise and gain 1, threshold
// 0 for each method's default) and scores it against the truth.
MethodScores score_method(const cli::Simulation &sim, int16_t method);

#endif
