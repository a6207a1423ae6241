// The exposures the benchmark times, shared by the benchmark and the
// single-call program that instruction counts are taken around.
#ifndef CRIDCALC_BENCH_SCENARIOS_H
#define CRIDCALC_BENCH_SCENARIOS_H

struct Scenario {
    const char *name;
    double jump_fraction, spike_fraction, flagged_fraction;
};

constexpr Scenario kScenarios[] = {
    {"clean sky", 0.0, 0.0, 0.0},
    {"jumps 2%", 0.02, 0.0, 0.0},
    {"jumps 20%", 0.20, 0.0, 0.0},
    {"spikes 5%", 0.0, 0.05, 0.0},
    {"flagged 2%", 0.0, 0.0, 0.02},
};

#endif
