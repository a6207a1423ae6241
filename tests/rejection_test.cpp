// Spike and jump rejection on hand-made residuals.
#include <gtest/gtest.h>

#include <limits>

#include "cridcalc/records.h"
#include "fit_cases.h"
#include "rampfit.h"

using cridcalc::RejCRs;
using cridcalc::RejSpikes;

namespace {

// S and F appear in the input words as flags set beforehand, while C appears only in expected
// results.
constexpr int16_t S = SPIKE_FLAG;
constexpr int16_t C = CR_FLAG;
constexpr int16_t F = FORCED_REJECT_FLAG;
const float nan = std::numeric_limits<float>::quiet_NaN();

// One call of RejSpikes, its arrays in sample order. The count in nrej can exceed the flags set:
// in the worked example samples 2, 4 and 5 all qualify, yet only sample 4 gains S.
struct SpikeCase {
    const char *name;
    Floats sci, err;
    Words dq;
    Floats diff;
    float threshold;
    int32_t nrej;
    Words dq_after;
};

// No row expects more than one new flag, because only the largest candidate is marked. Both limits
// are strict: with neighbour errors of 2 and threshold 4 a value rise of 8 is not enough, with
// errors of 1 it is. In the row with values 30, 0, 31 the four candidates are samples 2 to 5, and
// sample 3 comes before sample 4, whose rise is also 31.
const SpikeCase spike_cases[] = {
    // Sample 2 rises 30, sample 4 dips and is sized by the rise of 35 to
    // sample 5; sample 5's equal rise does not displace the earlier one.
    {"worked example", {0, 10, 40, 30, 15, 50}, {1, 1, 1, 1, 1, 1}, {S, 0, 0, 0, 0, 0},
     {0, -2, 9, 1, -8, 3}, 4, 3, {S, 0, 0, 0, S, 0}},
    {"no sample", {}, {}, {}, {}, 4, 0, {}},
    {"one sample", {5}, {1}, {0}, {9}, 4, 0, {0}},
    {"two samples, sample 0 flagged", {0, 50}, {1, 1}, {S, 0}, {0, 20}, 4, 0, {S, 0}},
    {"two good samples: last-sample upward", {0, 50}, {1, 1}, {0, 0}, {0, 20}, 4, 1, {0, S}},
    {"last-sample downward", {0, 50, 0}, {1, 1, 1}, {S, 0, 0}, {0, 20, 0}, 4, 1, {S, 0, S}},
    {"three good samples: interior and last tests", {0, 50, 0}, {1, 1, 1}, {0, 0, 0},
     {0, 20, 0}, 4, 2, {0, S, 0}},
    {"residual rise exactly at threshold", {0, 0, 50, 0}, {1, 1, 1, 1}, {S, 0, 0, 0},
     {0, 0, 4, 0}, 4, 0, {S, 0, 0, 0}},
    {"value rise exactly threshold x neighbour's error", {0, 0, 8, 0}, {1, 2, 2, 2},
     {S, 0, 0, 0}, {0, 0, 9, 0}, 4, 0, {S, 0, 0, 0}},
    {"own large error does not matter", {0, 0, 8, 0}, {1, 1, 100, 1}, {S, 0, 0, 0},
     {0, 0, 9, 0}, 4, 1, {S, 0, S, 0}},
    {"zero neighbour error: any rise", {0, 0, 1e-6f, 0}, {0, 0, 5, 0}, {S, 0, 0, 0},
     {0, 0, 9, 0}, 4, 1, {S, 0, S, 0}},
    {"neighbour not good: not examined", {0, 0, 50, 0, 0}, {1, 1, 1, 1, 1}, {S, 0, 0, F, 0},
     {0, 0, 20, 0, 0}, 4, 0, {S, 0, 0, F, 0}},
    {"sample next to a flagged sample 0 not examined", {0, 50, 0, 0}, {1, 1, 1, 1},
     {S, 0, 0, 0}, {0, 20, 0, 0}, 4, 0, {S, 0, 0, 0}},
    {"tie keeps the earliest", {0, 0, 30, 0, 0, 30, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1},
     {S, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 9, 0, 0, 9, 0, 0}, 4, 2, {S, 0, S, 0, 0, 0, 0, 0}},
    {"larger later spike wins", {0, 0, 30, 0, 0, 31, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1},
     {S, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 9, 0, 0, 9, 0, 0}, 4, 2, {S, 0, 0, 0, 0, S, 0, 0}},
    // Between two close upward spikes the dip is a downward candidate sized
    // by its rise to the following sample (31), which beats the first spike.
    {"interior downward sized by the following rise", {0, 0, 30, 0, 31, 0},
     {1, 1, 1, 1, 1, 1}, {S, 0, 0, 0, 0, 0}, {0, 0, 9, 0, 9, 0}, 4, 4, {S, 0, 0, S, 0, 0}},
    {"zero threshold: any local extreme", {0, 0, 1, 0}, {1, 1, 1, 1}, {S, 0, 0, 0},
     {0, 0, 0.5f, 0}, 0, 2, {S, 0, S, 0}},
    {"NaN residual: no candidate", {0, 0, 50, 0}, {1, 1, 1, 1}, {S, 0, 0, 0}, {0, 0, nan, 0},
     4, 0, {S, 0, 0, 0}},
    {"NaN threshold: no candidate", {0, 0, 50, 0}, {1, 1, 1, 1}, {S, 0, 0, 0},
     {0, 0, 20, 0}, nan, 0, {S, 0, 0, 0}},
};

// RejCRs takes only flags and residuals, so a row has no values or errors. Here nrej equals the
// number of samples that gain C.
struct JumpCase {
    const char *name;
    Words dq;
    Floats diff;
    float threshold;
    int32_t nrej;
    Words dq_after;
};

// A good sample is compared with the good one before it. In the worked example sample 4 rises 5
// above sample 2, because flagged sample 3 is passed over, and sample 5 rises 5 above sample 4,
// which serves as reference although it was just flagged. A NaN becomes the reference too, so the
// 9 after it cannot be flagged, while 20 is then compared with 9.
const JumpCase jump_cases[] = {
    {"worked example", {S, 0, 0, F, 0, 0}, {0, 5, 2, 0, 7, 12}, 4, 3, {S, C, 0, F, C, C}},
    {"no sample", {}, {}, 4, 0, {}},
    {"one sample", {0}, {9}, 4, 0, {0}},
    {"sample 0 is only a reference", {0, 0}, {-10, -5}, 4, 1, {0, C}},
    {"rise exactly at threshold", {S, 0, 0}, {0, 1, 5}, 4, 0, {S, 0, 0}},
    {"falls never count", {S, 0, 0}, {0, 1, -50}, 4, 0, {S, 0, 0}},
    {"leading flagged samples: reference stays 0", {S, F, F, 0}, {9, 9, 9, 4.5f}, 4, 1,
     {S, F, F, C}},
    {"NaN residual hides the next sample too", {S, 0, 0, 0}, {0, nan, 9, 20},
     4, 1, {S, 0, 0, C}},
    {"negative threshold flags an equal residual", {S, 0, 0}, {0, 1, 1}, -0.5f, 2, {S, C, C}},
    {"NaN threshold flags nothing", {S, 0, 0}, {0, 10, 20}, nan, 0, {S, 0, 0}},
};

}  // namespace

TEST(RejSpikes, Cases)
{
    for (const auto &c : spike_cases) {
        // The call writes its flags into dq, so it gets a copy and the table stays constant.
        Words dq = c.dq;
        int32_t nrej = 0;
        // The row without samples passes a length of 0, and the pointers of its empty vectors may
        // be null.
        RejSpikes(c.sci.data(), c.err.data(), dq.data(), c.diff.data(),
                  static_cast<int16_t>(dq.size()), c.threshold, &nrej);
        EXPECT_EQ(nrej, c.nrej) << c.name;
        // Comparing the whole vector also catches a flag on the wrong sample or a lost input bit.
        EXPECT_EQ(dq, c.dq_after) << c.name;
    }
}

TEST(RejCRs, Cases)
{
    for (const auto &c : jump_cases) {
        Words dq = c.dq;
        // Starts at 0 for each row, so no count carries over from the row before.
        int32_t nrej = 0;
        RejCRs(dq.data(), c.diff.data(), static_cast<int16_t>(dq.size()), c.threshold, &nrej);
        EXPECT_EQ(nrej, c.nrej) << c.name;
        EXPECT_EQ(dq, c.dq_after) << c.name;
    }
}
