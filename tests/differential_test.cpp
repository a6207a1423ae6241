// The library's driver, which fits row segments side by side, against the
// straightforward driver that fits pixel after pixel, column by column:
// over randomized exposures both must leave every byte of the three records
// and every message the same.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mcrid.h"
#include "reference_driver.h"
#include "scenarios.h"
#include "synthetic_exposure.h"
#include "test_host.h"

using testhost::messages;
using testhost::Records;

namespace {

template <typename T>
T pick(std::mt19937 &rng, std::initializer_list<T> choices)
{
    std::uniform_int_distribution<size_t> index(0, choices.size() - 1);
    return *(choices.begin() + index(rng));
}

// Settings, rectangle and contents drawn across every option and hazard.
ExposurePlan random_spec(std::mt19937 &rng)
{
    ExposurePlan plan;
    plan.samples = pick(rng, {1, 2, 3, 4, 5, 6, 8, 11, 17, 26});
    plan.zread_switch = pick<int16_t>(rng, {0, 1, 2});
    if (plan.samples == 1 && plan.zread_switch == 1) plan.zread_switch = 0;
    plan.rows = pick(rng, {0, 1, 3, 7, 16});
    plan.cols = pick(rng, {0, 1, 5, 8, 13, 16, 31, 64, 77, 256});
    plan.data_units = pick<int16_t>(rng, {0, UNITS_COUNTS, UNITS_RATE, 3});
    plan.threshold = pick(rng, {0.0f, -0.0f, 4.0f, 2.5f, 0.5f, -1.0f, 1e30f});
    plan.reject_first = pick<int16_t>(rng, {-2, 0, 1, 2, 5, 30});
    plan.zread_time = pick(rng, {0.5, -0.0, 1e300});
    plan.jump_fraction = pick(rng, {0.0, 0.2, 0.6});
    plan.spike_fraction = pick(rng, {0.0, 0.2, 0.6});
    plan.trigger_fraction = pick(rng, {0.0, 0.3});
    plan.flagged_fraction = pick(rng, {0.0, 0.05, 0.3});
    plan.hostile_fraction = pick(rng, {0.0, 0.02, 0.2});
    plan.time_noise_fraction = pick(rng, {0.0, 0.05});
    plan.seed = rng();
    return plan;
}

struct Outcome {
    int32_t result;
    int32_t status;
    std::vector<testhost::Message> messages;
};

template <typename Driver>
Outcome run(Driver driver, Records &rec)
{
    messages().clear();
    const int32_t result = driver(rec);
    return {result, status, messages()};
}

int32_t library_call(Records &rec)
{
    void *argv[3] = {&rec.info(), rec.stack(), &rec.out()};
    return do_cridcalc(3, argv);
}

int32_t reference_call(Records &rec) { return reference_mcrid(&rec.info(), rec.stack(), &rec.out()); }

// The narrow path, which do_cridcalc leaves to processors without AVX2.
int32_t narrow_call(Records &rec)
{
    return cridcalc::run_multi_sample(&rec.info(), rec.stack(), &rec.out(),
                                      cridcalc::visit_narrow_segments);
}

std::string first_difference(const std::vector<unsigned char> &a,
                             const std::vector<unsigned char> &b)
{
    const auto offsets = testhost::changed_offsets(a, b);
    return offsets.empty() ? "none" : "byte " + std::to_string(offsets.front()) + " of " +
                                          std::to_string(offsets.size()) + " differing";
}

void expect_same(const Records &a, const Outcome &oa, const Records &b, const Outcome &ob)
{
    EXPECT_EQ(oa.result, ob.result);
    EXPECT_EQ(oa.status, ob.status);
    EXPECT_EQ(oa.messages, ob.messages);
    EXPECT_TRUE(a.info_bytes() == b.info_bytes())
        << "info: " << first_difference(a.info_bytes(), b.info_bytes());
    EXPECT_TRUE(a.out_bytes() == b.out_bytes())
        << "out: " << first_difference(a.out_bytes(), b.out_bytes());
    EXPECT_TRUE(a.stack_bytes() == b.stack_bytes())
        << "stack: " << first_difference(a.stack_bytes(), b.stack_bytes());
}

// Runs the library's entry and its narrow path against the straightforward
// driver, each on its own copy of the same records.
void expect_same_records(const ExposurePlan &plan, const std::string &label)
{
    Records reference(plan.samples);
    fill_exposure(plan, reference.info(), reference.stack());
    const Outcome expected = run(reference_call, reference);
    SCOPED_TRACE(label);
    for (const auto driver : {library_call, narrow_call}) {
        Records fast(plan.samples);
        fill_exposure(plan, fast.info(), fast.stack());
        const Outcome got = run(driver, fast);
        SCOPED_TRACE(driver == library_call ? "do_cridcalc" : "narrow path");
        expect_same(fast, got, reference, expected);
    }
}

std::string describe(const ExposurePlan &s, int index)
{
    return "case " + std::to_string(index) + ": " + std::to_string(s.samples) + " samples, " +
           std::to_string(s.rows) + " x " + std::to_string(s.cols) + ", units " +
           std::to_string(s.data_units) + ", threshold " + std::to_string(s.threshold) +
           ", reject_first " + std::to_string(s.reject_first) + ", zread_switch " +
           std::to_string(s.zread_switch) + ", seed " + std::to_string(s.seed);
}

}  // namespace

TEST(Differential, RandomizedExposuresMatchByteForByte)
{
    std::mt19937 rng(20261220);
    for (int i = 0; i < 200; ++i) {
        const ExposurePlan plan = random_spec(rng);
        expect_same_records(plan, describe(plan, i));
        if (HasFailure()) break;
    }
}

// Whole exposures as the benchmark builds them, in both unit codes.
TEST(Differential, FullSkyExposuresMatchByteForByte)
{
    for (const int16_t units : {int16_t(UNITS_COUNTS), int16_t(UNITS_RATE)}) {
        ExposurePlan plan;
        plan.samples = 10;
        plan.data_units = units;
        plan.jump_fraction = 0.2;
        plan.spike_fraction = 0.05;
        plan.flagged_fraction = 0.01;
        plan.reject_first = 1;
        plan.zread_switch = 1;
        plan.trigger_fraction = 0.01;
        expect_same_records(plan, describe(plan, units));
    }
}

// The benchmark's exposures, which are mostly clean ramps (every sample
// good, with an uncertainty) and so take the segment path's clean first
// pass and its short path for two samples.
TEST(Differential, BenchmarkExposuresMatchByteForByte)
{
    for (const int samples : {2, 3, 10, 26}) {
        for (const Scenario &scenario : kScenarios) {
            for (const int16_t units : {int16_t(UNITS_COUNTS), int16_t(UNITS_RATE)}) {
                ExposurePlan plan;
                plan.samples = samples;
                plan.data_units = units;
                plan.jump_fraction = scenario.jump_fraction;
                plan.spike_fraction = scenario.spike_fraction;
                plan.flagged_fraction = scenario.flagged_fraction;
                expect_same_records(plan, std::to_string(samples) + " samples, " + scenario.name +
                                              ", units " + std::to_string(units));
                if (HasFailure()) return;
            }
        }
    }
}
