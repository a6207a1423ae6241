// cridcalc_fit_arrays against do_cridcalc on ordinary records: the same bits
// for every pixel, whatever the exposure's size, layout and settings.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "exposure_case.h"

namespace arrays_test {
namespace {

struct Message {
    std::string text;
    int warning;
    bool operator==(const Message &o) const { return text == o.text && warning == o.warning; }
};

void collect(const char *text, int warning, void *user)
{
    static_cast<std::vector<Message> *>(user)->push_back({text, warning});
}

struct FitRun {
    int32_t status;
    cridcalc_outcome outcome;
    std::vector<Message> messages;
};

FitRun fit(const cridcalc_shape &shape, const cridcalc_inputs &in, const cridcalc_settings &settings,
        const cridcalc_outputs &out)
{
    FitRun run{};
    run.status = cridcalc_fit_arrays(&shape, &in, &settings, &out, collect, &run.messages, &run.outcome);
    return run;
}

ExposurePlan plan(int16_t units, float threshold, int16_t reject_first, int16_t zread_switch, uint32_t seed)
{
    ExposurePlan p;
    p.data_units = units;
    p.threshold = threshold;
    p.reject_first = reject_first;
    p.zread_switch = zread_switch;
    p.zread_time = 2.75;
    p.jump_fraction = 0.05;
    p.spike_fraction = 0.05;
    p.trigger_fraction = zread_switch == 1 ? 0.1 : 0.0;
    p.flagged_fraction = 0.02;
    p.hostile_fraction = 0.002;
    p.time_noise_fraction = 0.001;
    p.seed = seed;
    return p;
}

struct SizeCase {
    const char *name;
    cridcalc_shape shape;
    ExposurePlan plan;
};

const SizeCase kSizeCases[] = {
    {"1x1000, 26 reads, counts, threshold 0", {26, 1, 1000}, plan(UNITS_COUNTS, 0.0f, 0, 0, 11)},
    {"300x700, 9 reads, rate, zeroth-read switch, reject first 2", {9, 300, 700}, plan(UNITS_RATE, 3.0f, 2, 1, 21)},
    {"513x257, 5 reads, other units, zeroth-read switch", {5, 513, 257}, plan(0, 5.5f, 1, 1, 31)},
    {"513x257, 2 reads, counts, switch with 2 reads", {2, 513, 257}, plan(UNITS_COUNTS, 4.0f, 0, 1, 41)},
};

TEST(FitArrays, EveryOutputHasTheLibrarysBitsForExposuresOfAnySize)
{
    for (const SizeCase &c : kSizeCases) {
        SCOPED_TRACE(c.name);
        const ExposureCase expected(c.shape, c.plan);
        ExposureArrays in = expected.arrays(Layout::time_order);
        ResultArrays out(c.shape, Layout::time_order);
        const FitRun run = fit(c.shape, in.inputs(), expected.settings(), out.outputs());
        ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
        EXPECT_STREQ(run.outcome.text, "");
        EXPECT_EQ(bits(run.outcome.threshold_used), bits(expected.threshold_used()));
        EXPECT_EQ(run.outcome.step_performed, 1);
        EXPECT_EQ(expected.compare(out), "");
    }
}

TEST(FitArrays, LayoutsOfInputsAndOutputsGiveTheSameBits)
{
    const SizeCase &c = kSizeCases[2];
    const ExposureCase expected(c.shape, c.plan);
    const Layout layouts[] = {Layout::group_order, Layout::transposed_padded};
    for (Layout in_layout : layouts)
        for (Layout out_layout : layouts) {
            SCOPED_TRACE(static_cast<int>(in_layout) * 10 + static_cast<int>(out_layout));
            ExposureArrays in = expected.arrays(in_layout);
            ResultArrays out(c.shape, out_layout);
            const FitRun run = fit(c.shape, in.inputs(), expected.settings(), out.outputs());
            ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
            EXPECT_EQ(expected.compare(out), "");
        }
}

TEST(FitArrays, SampleDqInPlaceUpdatesTheInputDq)
{
    const SizeCase &c = kSizeCases[1];
    const ExposureCase expected(c.shape, c.plan);
    ExposureArrays in = expected.arrays(Layout::group_order);
    ResultArrays out(c.shape, Layout::time_order);
    cridcalc_outputs outputs = out.outputs();
    outputs.sample_dq = in.dq.view3();
    const FitRun run = fit(c.shape, in.inputs(), expected.settings(), outputs);
    ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
    // The comparison reads sample_dq from `out`: put the updated dq there.
    for (int64_t k = 0; k < c.shape.reads; ++k)
        for (int64_t r = 0; r < c.shape.rows; ++r)
            for (int64_t col = 0; col < c.shape.cols; ++col) out.sample_dq.set(k, r, col, in.dq.get(k, r, col));
    EXPECT_EQ(expected.compare(out), "");
}

TEST(FitArrays, TheSettingsReportReachesTheCallbackOncePerExposure)
{
    const struct {
        int16_t reject_first;
        float threshold;
        std::vector<Message> messages;
    } cases[] = {
        {0, 0.0f, {{" CRIDCALC using 4 sigma rejection threshold;", 0}}},
        {3, 2.5f,
         {{" CRIDCALC using 2.5 sigma rejection threshold", 0},
          {"          and rejecting first 3 samples for all pixels;", 0}}},
    };
    const cridcalc_shape shape{4, 513, 257};  // 6 tiles
    for (const auto &c : cases) {
        const ExposureCase expected(shape, plan(UNITS_COUNTS, c.threshold, c.reject_first, 0, 5));
        ExposureArrays in = expected.arrays(Layout::time_order);
        ResultArrays out(shape, Layout::time_order);
        const FitRun run = fit(shape, in.inputs(), expected.settings(), out.outputs());
        ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK);
        EXPECT_EQ(run.messages, c.messages);
    }
}

TEST(FitArrays, SingleReadModeWarnsOnceAndPassesTheDqThrough)
{
    const cridcalc_shape shape{1, 300, 270};
    const ExposureCase source(shape, plan(UNITS_COUNTS, 0.0f, 0, 1, 7));
    ExposureArrays in = source.arrays(Layout::time_order);
    ResultArrays out(shape, Layout::transposed_padded);
    cridcalc_settings settings = source.settings();
    settings.readout_mode = 1;
    const FitRun run = fit(shape, in.inputs(), settings, out.outputs());
    ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
    EXPECT_EQ(run.outcome.step_performed, 0);
    const std::vector<Message> warning{{" *** WARNING: CRIDCALC not yet implemented; will be skipped\n", 1}};
    EXPECT_EQ(run.messages, warning);
    int64_t wrong = 0;
    for (int64_t r = 0; r < shape.rows; ++r)
        for (int64_t c = 0; c < shape.cols; ++c) {
            wrong += bits(out.sci.get(0, r, c)) != 0 || bits(out.err.get(0, r, c)) != 0 ||
                     bits(out.time.get(0, r, c)) != 0 || out.dq.get(0, r, c) != 0 || out.samp.get(0, r, c) != 0;
            wrong += out.sample_dq.get(0, r, c) != in.dq.get(0, r, c);
        }
    EXPECT_EQ(wrong, 0);
}

TEST(FitArrays, ExposuresOnSeveralThreadsAtOnceGetTheirSerialResults)
{
    constexpr int kThreads = 4;
    const cridcalc_shape shape{6, 260, 300};
    std::vector<ExposureCase> expected;
    std::vector<ExposureArrays> inputs;
    std::vector<ResultArrays> outputs;
    std::vector<FitRun> runs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        expected.emplace_back(shape, plan(t % 2 ? UNITS_RATE : UNITS_COUNTS, 3.0f + t, int16_t(t % 3), 0, 100 + t));
        inputs.push_back(expected.back().arrays(Layout::time_order));
        outputs.emplace_back(shape, Layout::time_order);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            runs[t] = fit(shape, inputs[t].inputs(), expected[t].settings(), outputs[t].outputs());
        });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(runs[t].status, CRIDCALC_ARRAYS_OK);
        EXPECT_EQ(expected[t].compare(outputs[t]), "");
        // Each exposure hears its own report, once.
        ASSERT_EQ(runs[t].messages.size(), t % 3 > 0 ? 2u : 1u);
        EXPECT_EQ(runs[t].messages[0].text, " CRIDCALC using " + std::to_string(3 + t) +
                                                " sigma rejection threshold" + (t % 3 > 0 ? "" : ";"));
    }
}

}  // namespace
}  // namespace arrays_test
