// The iterative fit of one ramp: stitching, rejection order, results, and
// termination on inputs outside the valid range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "cridcalc/records.h"
#include "fit_cases.h"
#include "rampfit.h"

using cridcalc::FitWork;
using cridcalc::fitsamps;
using cridcalc::linfit;

namespace {

// Calls fitsamps directly on hand-made and random ramps and checks its flags and results. The
// helper fit runs it on a copy of the flag words; expect_fit_of then repeats the final linear fit
// with linfit on points the test has shifted itself, so a match down to the bit shows which
// samples entered and how far each was moved. Sample 0 is not among these points: it only serves
// as a start for steps.
constexpr int16_t S = SPIKE_FLAG;
constexpr int16_t C = CR_FLAG;
constexpr int16_t F = FORCED_REJECT_FLAG;

struct Ramp {
    Floats sci, err, time;
    Words dq;
};

struct FitResult {
    float slope, sigma, lasttime;
    int16_t ngood;
    Words dq;
};

FitResult fit(const Ramp &ramp, float threshold)
{
    const auto n = static_cast<int16_t>(ramp.sci.size());
    FitWork work(ramp.sci.size());
    // The -1 values are wrong on purpose, so a result that fitsamps fails to write is noticed. The
    // flag words are copied because they are changed in place.
    FitResult r{-1, -1, -1, -1, ramp.dq};
    fitsamps(n, ramp.sci.data(), ramp.err.data(), r.dq.data(), ramp.time.data(), threshold,
             &r.slope, &r.sigma, &r.ngood, &r.lasttime, work);
    return r;
}

// The linear fit of explicitly given (time, value, error) points.
void expect_fit_of(const FitResult &r, const Floats &t, const Floats &v, const Floats &e)
{
    // The points all count as good: the caller has already left out sample 0 and the flagged
    // samples and taken the steps out of the rest.
    const Words good(t.size(), 0);
    float intercept, slope, sigma;
    linfit(t.data(), v.data(), e.data(), good.data(), static_cast<int16_t>(t.size()), &intercept,
           &slope, &sigma);
    EXPECT_EQ(float_bits(r.slope), float_bits(slope));
    EXPECT_EQ(float_bits(r.sigma), float_bits(sigma));
    EXPECT_EQ(r.ngood, static_cast<int16_t>(t.size()));
    EXPECT_EQ(float_bits(r.lasttime), float_bits(t.back()));
}

// Comparing the bits with 0 asks for +0.0; -0.0 would not do.
void expect_no_result(const FitResult &r)
{
    EXPECT_EQ(float_bits(r.slope), 0u);
    EXPECT_EQ(float_bits(r.sigma), 0u);
    EXPECT_EQ(float_bits(r.lasttime), 0u);
    EXPECT_EQ(r.ngood, 0);
}

int16_t good_after_zeroth(const Words &dq)
{
    int16_t good = 0;
    for (size_t j = 1; j < dq.size(); ++j) good += dq[j] == 0;
    return good;
}

}  // namespace

TEST(Fitsamps, SingleSampleGivesNothingAndUnmarksSampleZero)
{
    // Sample 0 cannot be a spike, so S is cleared there, while the other bit is kept.
    const FitResult r = fit({{5}, {1}, {3}, {S | 0x0001}}, 4);
    expect_no_result(r);
    EXPECT_EQ(r.dq, Words{0x0001});
}

TEST(Fitsamps, EverySampleFlaggedGivesNothing)
{
    const FitResult r = fit({{0, 10, 20, 30}, {1, 1, 1, 1}, {0, 1, 2, 3}, {0, F, F, F}}, 4);
    expect_no_result(r);
    EXPECT_EQ(r.dq, (Words{0, F, F, F}));
}

TEST(Fitsamps, TwoSamplesFitTheSecondAlone)
{
    // With one point the slope is its value over its time, 30 / 4, and sigma its uncertainty over
    // its time, 2 / 4. The 100 of sample 0 plays no part.
    const FitResult r = fit({{100, 30}, {1, 2}, {0, 4}, {0, 0}}, 4);
    EXPECT_EQ(r.slope, 30.0f / 4.0f);
    EXPECT_EQ(r.sigma, 0.5f);
    EXPECT_EQ(r.ngood, 1);
    EXPECT_EQ(r.lasttime, 4.0f);
    EXPECT_EQ(r.dq, (Words{0, 0}));
}

// The time steps are irregular so that a shift in time shows in the fit.
TEST(Fitsamps, StitchedSamplesRemoveTheirSteps)
{
    const Floats sci{1, 10, 45, 52, 71, 80, 99};
    const Floats err{1, 1, 2, 1, 3, 1, 2};
    const Floats time{0, 1, 2.5f, 3, 4.5f, 5, 6.5f};
    {
        SCOPED_TRACE("one stitched sample");
        const FitResult r = fit({sci, err, time, {0, 0, C, 0, 0, 0, 0}}, 1000);
        // Sample 2 rose by 35 over 1.5 from sample 1, and both are taken out of each later sample:
        // sample 3 moves from (3, 52) to (1.5, 17). The threshold of 1000 keeps the fit from
        // adding flags.
        const float ds = 45 - 10, dt = 2.5f - 1;
        expect_fit_of(r, {1, 3 - dt, 4.5f - dt, 5 - dt, 6.5f - dt},
                      {10, 52 - ds, 71 - ds, 80 - ds, 99 - ds}, {1, 1, 3, 1, 2});
        EXPECT_EQ(r.dq, (Words{0, 0, C, 0, 0, 0, 0}));
    }
    {
        SCOPED_TRACE("two adjacent stitched samples");
        // Flag 0x0004 stitches just as C does. The steps add up to 42 in value and 2 in time.
        const FitResult r = fit({sci, err, time, {0, 0, C, 0x0004, 0, 0, 0}}, 1000);
        const float ds = (45.0f - 10.0f) + (52.0f - 45.0f), dt = (2.5f - 1.0f) + (3.0f - 2.5f);
        expect_fit_of(r, {1, 4.5f - dt, 5 - dt, 6.5f - dt}, {10, 71 - ds, 80 - ds, 99 - ds},
                      {1, 3, 1, 2});
    }
    {
        SCOPED_TRACE("forced rejections join the ramp to sample 0");
        // With samples 1 to 3 out, the steps count from sample 0: 9 + 35 + 7 = 51 in value and 3
        // in time.
        const FitResult r = fit({sci, err, time, {0, F, F, F, 0, 0, 0}}, 1000);
        const float ds = ((10.0f - 1.0f) + (45.0f - 10.0f)) + (52.0f - 45.0f);
        const float dt = ((1.0f - 0.0f) + (2.5f - 1.0f)) + (3.0f - 2.5f);
        expect_fit_of(r, {4.5f - dt, 5 - dt, 6.5f - dt}, {71 - ds, 80 - ds, 99 - ds}, {3, 1, 2});
    }
    {
        SCOPED_TRACE("a spike shifts nothing; a stitch after it steps from the spike");
        // The spike's own step is not removed, but its value of 45 is still the base for the step
        // to sample 3, 52 - 45 = 7.
        const FitResult r = fit({sci, err, time, {0, 0, S, C, 0, 0, 0}}, 1000);
        const float ds = 52 - 45, dt = 3 - 2.5f;
        expect_fit_of(r, {1, 4.5f - dt, 5 - dt, 6.5f - dt}, {10, 71 - ds, 80 - ds, 99 - ds},
                      {1, 3, 1, 2});
    }
}

TEST(Fitsamps, SpikeIsRejectedBeforeTheJump)
{
    // Rate 10 per unit time, uncertainty 20; a spike of 150 on sample 3 and
    // a jump of 200 from sample 6.
    Ramp ramp;
    for (int j = 0; j < 10; ++j) {
        ramp.time.push_back(static_cast<float>(j));
        ramp.sci.push_back(10.0f * j + (j == 3 ? 150.0f : 0.0f) + (j >= 6 ? 200.0f : 0.0f));
        ramp.err.push_back(20.0f);
        ramp.dq.push_back(0);
    }
    const FitResult r = fit(ramp, 4);
    // Only the first sample of the jump is flagged here; carrying the flag on to later reads is
    // done outside fitsamps.
    EXPECT_EQ(r.dq, (Words{0, 0, 0, S, 0, 0, C, 0, 0, 0}));
    // The jump's step (210 in value, 1 in time) is taken out of samples 7 to 9.
    expect_fit_of(r, {1, 2, 4, 5, 6, 7, 8}, {10, 20, 40, 50, 60, 70, 80},
                  {20, 20, 20, 20, 20, 20, 20});
    EXPECT_NEAR(r.slope, 10.0f, 1e-5);
}

TEST(Fitsamps, InvalidThresholdsAndUncertaintiesEnd)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const struct {
        const char *name;
        float threshold, err, value_nan;
    } cases[] = {
        {"negative threshold", -1.0f, 1.0f, 0},     {"very negative", -inf, 1.0f, 0},
        {"negative uncertainty", 4.0f, -1.0f, 0},   {"NaN threshold", nan, 1.0f, 0},
        {"NaN values", 4.0f, 1.0f, 1},              {"infinite threshold", inf, 1.0f, 0},
        {"negative both", -2.0f, -3.0f, 0},
    };
    for (const auto &c : cases) {
        Ramp ramp;
        for (int j = 0; j < 30; ++j) {
            ramp.time.push_back(static_cast<float>(j));
            // With value_nan set, two samples in three are NaN, and samples 0, 3, 6 and so on stay
            // finite.
            ramp.sci.push_back(c.value_nan && j % 3 ? nan : 5.0f * j + noise(rng));
            ramp.err.push_back(c.err);
            ramp.dq.push_back(0);
        }
        const FitResult r = fit(ramp, c.threshold);
        // No particular fit is demanded, only that the call returns, that the count agrees with
        // the flags and that sample 0 is not marked a spike.
        EXPECT_EQ(r.ngood, good_after_zeroth(r.dq)) << c.name;
        EXPECT_EQ(r.dq[0] & S, 0) << c.name;
    }
}

// Random ramps with noise, jumps, spikes, pre-flagged samples and zero
// uncertainties. The last pass of a fit rejects nothing, so fitting the
// returned flags again must reproduce every result bit for bit.
TEST(Fitsamps, ResultsAreTheFitOfTheFinalGoodSamples)
{
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int trial = 0; trial < 2000; ++trial) {
        const int n = 1 + static_cast<int>(unit(rng) * 30);
        const float rate = 50.0f * unit(rng), read_noise = 0.5f + 5.0f * unit(rng);
        const float threshold = std::floor(unit(rng) * 8.0f);
        Ramp ramp;
        float level = 0.0f, t = 0.0f;
        for (int j = 0; j < n; ++j) {
            t += 0.5f + unit(rng);
            // A jump stays in level for all later samples, whereas a spike is drawn anew for each
            // one.
            if (unit(rng) < 0.05f) level += 100.0f * unit(rng);
            const float spike = unit(rng) < 0.05f ? 300.0f * (unit(rng) - 0.5f) : 0.0f;
            ramp.time.push_back(t);
            ramp.sci.push_back(rate * t + level + spike + read_noise * noise(rng));
            ramp.err.push_back(unit(rng) < 0.03f ? 0.0f : read_noise);
            ramp.dq.push_back(unit(rng) < 0.05f ? static_cast<int16_t>(0x0001) : int16_t{0});
        }
        const FitResult first = fit(ramp, threshold);
        ASSERT_EQ(first.ngood, good_after_zeroth(first.dq)) << "trial " << trial;
        for (size_t j = 0; j < ramp.dq.size(); ++j) {
            // These are the bits the fit added: they may only be S or C, and sample 0 may gain
            // none.
            const int added = first.dq[j] & ~ramp.dq[j];
            ASSERT_EQ(added & ~(S | C), 0) << "trial " << trial << " sample " << j;
            ASSERT_TRUE(j > 0 || added == 0) << "trial " << trial;
        }
        Ramp refit = ramp;
        refit.dq = first.dq;
        const FitResult again = fit(refit, threshold);
        ASSERT_EQ(again.dq, first.dq) << "trial " << trial;
        // The bit comparison also holds if a result is NaN, which would differ from itself under
        // ==.
        ASSERT_EQ(float_bits(again.slope), float_bits(first.slope)) << "trial " << trial;
        ASSERT_EQ(float_bits(again.sigma), float_bits(first.sigma)) << "trial " << trial;
        ASSERT_EQ(float_bits(again.lasttime), float_bits(first.lasttime)) << "trial " << trial;
        ASSERT_EQ(again.ngood, first.ngood) << "trial " << trial;
    }
}
