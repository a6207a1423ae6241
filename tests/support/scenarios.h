// The exposures the benchmark times, shared by the benchmark, the
// single-call program that instruction counts are taken around and the
// differential test.
#ifndef CRIDCALC_SCENARIOS_H
#define CRIDCALC_SCENARIOS_H

#include <cstdint>

#include "synthetic_exposure.h"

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

// The exposure of a scenario with this many samples in these units.
inline ExposurePlan scenario_plan(const Scenario &scenario, int samples, int16_t data_units)
{
    ExposurePlan plan;
    plan.samples = samples;
    plan.data_units = data_units;
    plan.jump_fraction = scenario.jump_fraction;
    plan.spike_fraction = scenario.spike_fraction;
    plan.flagged_fraction = scenario.flagged_fraction;
    return plan;
}

#endif
