// The weighted linear fit against cases whose results are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cridcalc/records.h"
#include "fit_cases.h"
#include "rampfit.h"

using cridcalc::linfit;

namespace {

// The four arrays of a case run in parallel and must have the same length, since the count passed
// to linfit is x.size().
struct LinfitCase {
    const char *name;
    Floats x, y, e;
    Words dq;
    float intercept, slope, sigma;
};

// For times 1 to 4 with unit uncertainties the mean is 2.5 and the squared deviations add up to
// 2.25 + 0.25 + 0.25 + 2.25 = 5, so the slope has variance 1/5.
const float sqrt_0_2 = static_cast<float>(std::sqrt(0.2));

// The unequal-weights bits come from an independent evaluation of the same
// steps in numpy float32 (each operation rounded, no fused multiply-add):
// 6.5619454, 19.903456, 1.9136291. Contracting a*b+c into an FMA changes
// them, so this case fails on a build that fuses.
const LinfitCase cases[] = {
    {"perfect line", {1, 2, 3, 4}, {3, 5, 7, 9}, {1, 1, 1, 1}, {0, 0, 0, 0}, 1.0f, 2.0f, sqrt_0_2},
    {"flagged sample ignored, whatever it holds",
     {1, 2, 3, 99, 4}, {3, 5, 7, -1e30f, 9}, {1, 1, 1, 0, 1}, {0, 0, 0, CR_FLAG, 0},
     1.0f, 2.0f, sqrt_0_2},
    {"unequal weights", {0.2f, 1.2f, 2.2f, 3.2f, 4.2f}, {10.5f, 31.0f, 49.2f, 71.0f, 90.1f},
     {3.2f, 5.6f, 7.0f, 8.4f, 9.5f}, {0, 0, 0, 0, 0},
     bits_float(0x40d1fb75), bits_float(0x419f3a47), bits_float(0x3ff4f1cc)},
    {"one good sample: line through the origin", {7, 2}, {1, 5}, {1, 0.25f}, {1, 0},
     0.0f, 2.5f, 0.125f},
    {"one good sample without uncertainty", {7, 2}, {1, 5}, {1, 0}, {1, 0}, 0.0f, 2.5f, 0.0f},
    {"one good sample at time 0", {0, 2}, {5, 5}, {1, 1}, {0, 1}, 0.0f, 0.0f, 0.0f},
    {"one good sample at time -0", {-0.0f}, {5}, {1}, {0}, 0.0f, 0.0f, 0.0f},
    {"no good sample", {1, 2}, {1, 2}, {1, 1}, {1, SPIKE_FLAG}, 0.0f, 0.0f, 0.0f},
    {"no sample", {}, {}, {}, {}, 0.0f, 0.0f, 0.0f},
    {"two good samples at the same time", {2, 2}, {3, 5}, {1, 1}, {0, 0}, 0.0f, 0.0f, 0.0f},
    {"two good samples without uncertainty", {1, 2}, {3, 5}, {0, 0}, {0, 0}, 0.0f, 0.0f, 0.0f},
    {"one of two good samples contributes", {1, 2}, {3, 5}, {0, 1}, {0, 0}, 0.0f, 0.0f, 0.0f},
};

}  // namespace

TEST(Linfit, KnownCases)
{
    for (const auto &c : cases) {
        // No case expects -7, so an output that is left unwritten fails.
        float intercept = -7, slope = -7, sigma = -7;
        linfit(c.x.data(), c.y.data(), c.e.data(), c.dq.data(), static_cast<int16_t>(c.x.size()),
               &intercept, &slope, &sigma);
        // Bits are compared because == takes -0 for 0 and would hide a wrong sign in the cases
        // that expect zeros.
        EXPECT_EQ(float_bits(intercept), float_bits(c.intercept)) << c.name << ": " << intercept;
        EXPECT_EQ(float_bits(slope), float_bits(c.slope)) << c.name << ": " << slope;
        EXPECT_EQ(float_bits(sigma), float_bits(c.sigma)) << c.name << ": " << sigma;
    }
}

// Checks the table and not linfit: the bit patterns of the unequal-weights case must decode to the
// decimals written here. The case is picked by position, so one inserted before it shifts the
// index.
TEST(Linfit, UnequalWeightsMatchTheApproximateValues)
{
    const LinfitCase &c = cases[2];
    EXPECT_NEAR(c.intercept, 6.56195, 1e-5);
    EXPECT_NEAR(c.slope, 19.9035, 1e-4);
    EXPECT_NEAR(c.sigma, 1.91363, 1e-5);
}

// The arrays hold one good sample, which a count of 1 would fit with slope 1, and the outputs
// start at 3, so zeros can only come from handling the count.
TEST(Linfit, NegativeCountWritesZeros)
{
    const float x[1] = {1}, y[1] = {1}, e[1] = {1};
    const int16_t dq[1] = {0};
    float intercept = 3, slope = 3, sigma = 3;
    linfit(x, y, e, dq, -4, &intercept, &slope, &sigma);
    EXPECT_EQ(intercept, 0.0f);
    EXPECT_EQ(slope, 0.0f);
    EXPECT_EQ(sigma, 0.0f);
}
