// cridcalc_fit_arrays against do_cridcalc on ordinary records: the same bits
// for every pixel, whatever the exposure's size, layout, settings and thread
// count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "exposure_case.h"

namespace arrays_test {
namespace {

// Runs the array interface over generated exposures and checks status, messages and output bits
// against reference results computed by ExposureCase. A typical test builds an ExposureCase from a
// shape and a plan, takes input arrays from it in a chosen layout, allocates ResultArrays, calls
// fit, and expects compare to return an empty string. fit picks the entry point from the thread
// count and gathers the callback's messages into the FitRun it returns. Other tests pass edited
// views, a callback that fits again, refused thread counts, or environment settings for the
// default count.
struct Message {
    std::string text;
    int warning;
    bool operator==(const Message &o) const { return text == o.text && warning == o.warning; }
};

// The user pointer must be a std::vector<Message>, because the cast is unchecked. The text is
// copied into a std::string, so the recorded message does not depend on how long the caller's
// buffer lives.
void collect(const char *text, int warning, void *user)
{
    static_cast<std::vector<Message> *>(user)->push_back({text, warning});
}

// What one call gave back: the returned status, the outcome record it filled, and the messages in
// the order they arrived. Comparing two messages vectors therefore checks count and order as well
// as content.
struct FitRun {
    int32_t status;
    cridcalc_outcome outcome;
    std::vector<Message> messages;
};

// threads 1 through the 1.0 entry, any other count through the threaded one.
FitRun fit(const cridcalc_shape &shape, const cridcalc_inputs &in, const cridcalc_settings &settings,
           const cridcalc_outputs &out, int32_t threads = 1)
{
    FitRun run{};
    // Everything other than 1 takes the threaded entry, including 0 and the out-of-range counts,
    // so the refusal test reaches the check on threads this way.
    run.status = threads == 1
                     ? cridcalc_fit_arrays(&shape, &in, &settings, &out, collect, &run.messages, &run.outcome)
                     : cridcalc_fit_arrays_threaded(&shape, &in, &settings, &out, threads, collect, &run.messages,
                                                    &run.outcome);
    return run;
}

// 0 stands for every usable core.
const int32_t kThreadCounts[] = {1, 2, 3, 7, 0};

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
    // Triggers are planted just when the zeroth-read switch is 1; with any other value the
    // fraction is 0.
    p.trigger_fraction = zread_switch == 1 ? 0.1 : 0.0;
    p.flagged_fraction = 0.02;
    p.hostile_fraction = 0.002;
    p.negative_errors = false;
    p.seed = seed;
    return p;
}

// Tests pick entries of kSizeCases by position (1, 5 and 6), so a new case belongs at the end, or
// those indices must change with it.
struct SizeCase {
    const char *name;
    cridcalc_shape shape;
    ExposurePlan plan;
};

// Sizes that are no multiple of a block, a segment or a tile.
const SizeCase kSizeCases[] = {
    {"1x1000, 26 reads, counts, threshold 0", {26, 1, 1000}, plan(UNITS_COUNTS, 0.0f, 0, 0, 11)},
    {"2049x7, 9 reads, rate, reject first 1", {9, 2049, 7}, plan(UNITS_RATE, 4.0f, 1, 0, 51)},
    {"1x9000, 4 reads, counts, zeroth-read switch", {4, 1, 9000}, plan(UNITS_COUNTS, 2.0f, 0, 1, 61)},
    {"40x37, 300 reads, rate", {300, 40, 37}, plan(UNITS_RATE, 4.0f, 0, 0, 71)},
    // Reads 16 KB apart (8 KB for dq): read through block buffers.
    {"16x256, 7 reads, counts, zeroth-read switch", {7, 16, 256}, plan(UNITS_COUNTS, 4.0f, 0, 1, 75)},
    {"300x700, 9 reads, rate, zeroth-read switch, reject first 2", {9, 300, 700}, plan(UNITS_RATE, 3.0f, 2, 1, 21)},
    {"513x257, 5 reads, other units, zeroth-read switch", {5, 513, 257}, plan(0, 5.5f, 1, 1, 31)},
    {"513x257, 2 reads, counts, switch with 2 reads", {2, 513, 257}, plan(UNITS_COUNTS, 4.0f, 0, 1, 41)},
};

TEST(FitArrays, EveryOutputHasTheLibrarysBitsForExposuresOfAnySizeOnAnyThreads)
{
    for (const SizeCase &c : kSizeCases) {
        SCOPED_TRACE(c.name);
        const ExposureCase expected(c.shape, c.plan);
        // One set of input arrays serves all the thread counts of a case, so a run that altered
        // its inputs would upset the comparisons after it.
        ExposureArrays in = expected.arrays(Layout::time_order);
        std::vector<Message> serial_messages;
        for (const int32_t threads : kThreadCounts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // Fresh outputs for each count: results left by an earlier run cannot make a later one
            // pass.
            ResultArrays out(c.shape, Layout::time_order);
            const FitRun run = fit(c.shape, in.inputs(), expected.settings(), out.outputs(), threads);
            ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
            EXPECT_STREQ(run.outcome.text, "");
            // Compared with the threshold the reference reports, not the one in the plan: a plan
            // threshold of 0 is replaced by a default, as the first case shows.
            EXPECT_EQ(bits(run.outcome.threshold_used), bits(expected.threshold_used()));
            EXPECT_EQ(run.outcome.step_performed, 1);
            EXPECT_EQ(expected.compare(out), "");
            // The single-thread run sets the reference for the messages, so 1 must stay first in
            // kThreadCounts. For that run the next check compares the list with itself; for the
            // later ones it demands the same report in the same order.
            if (threads == 1) serial_messages = run.messages;
            EXPECT_EQ(run.messages, serial_messages);
        }
    }
}

// Inputs and outputs in place (time order, group order, mirrored rows
// with the columns through block buffers) and transposed (every array
// through block buffers), on one thread and on several.
TEST(FitArrays, LayoutsOfInputsAndOutputsGiveTheSameBits)
{
    // 513x257 leaves a last strip one row high and a last column one pixel wide, so the layouts
    // are also tried on tiles of size 1.
    const SizeCase &c = kSizeCases[6];
    const ExposureCase expected(c.shape, c.plan);
    const Layout layouts[] = {Layout::group_order, Layout::transposed_padded, Layout::mirrored};
    for (Layout in_layout : layouts)
        for (Layout out_layout : layouts)
            for (const int32_t threads : {1, 3}) {
                // Packs the three loop variables into one number for the failure trace: layouts
                // with values 1 and 2 on 3 threads read as 123.
                SCOPED_TRACE(static_cast<int>(in_layout) * 100 + static_cast<int>(out_layout) * 10 + threads);
                ExposureArrays in = expected.arrays(in_layout);
                ResultArrays out(c.shape, out_layout);
                const FitRun run = fit(c.shape, in.inputs(), expected.settings(), out.outputs(), threads);
                ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
                EXPECT_EQ(expected.compare(out), "");
            }
}

TEST(FitArrays, SampleDqInPlaceUpdatesTheInputDq)
{
    const SizeCase &c = kSizeCases[5];
    const ExposureCase expected(c.shape, c.plan);
    for (const Layout layout : {Layout::group_order, Layout::transposed_padded}) {
        SCOPED_TRACE(static_cast<int>(layout));
        // The arrays are made anew for each layout because the fit below overwrites their dq.
        ExposureArrays in = expected.arrays(layout);
        ResultArrays out(c.shape, Layout::time_order);
        cridcalc_outputs outputs = out.outputs();
        // Input dq and output sample_dq now share memory, strides included, so each sample's flags
        // are read and written at the same address.
        outputs.sample_dq = in.dq.view3();
        const FitRun run = fit(c.shape, in.inputs(), expected.settings(), outputs, 4);
        ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
        // The comparison reads sample_dq from `out`: put the updated dq there.
        for (int64_t k = 0; k < c.shape.reads; ++k)
            for (int64_t r = 0; r < c.shape.rows; ++r)
                for (int64_t col = 0; col < c.shape.cols; ++col) out.sample_dq.set(k, r, col, in.dq.get(k, r, col));
        EXPECT_EQ(expected.compare(out), "");
    }
}

TEST(FitArrays, TheSettingsReportReachesTheCallbackOncePerExposure)
{
    // The expected text shows two rules: a threshold of 0 is reported as 4 sigma, and the
    // semicolon closes the last line of the report. With reject_first 3 it therefore moves from
    // the first line to the second.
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
    // Rows split into 256, 256 and 1, columns into 256 and 1. A report made per tile would appear
    // six times and fail the comparison of the whole list.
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
    // Used for its arrays and settings; its reference results are not compared, since the mode is
    // changed below. The plan has zread_switch 1 with a single read, a pair refused in
    // multi-sample mode but accepted here, where the step is skipped.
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
    // Faults are counted and checked once at the end, so a broken run gives one failure instead of
    // up to 81,000 pixel reports.
    int64_t wrong = 0;
    for (int64_t r = 0; r < shape.rows; ++r)
        for (int64_t c = 0; c < shape.cols; ++c) {
            // The test is on bit patterns, so a negative zero counts as wrong although it equals
            // 0.0f. The chain of conditions adds at most 1 per pixel, and the dq check below adds
            // its own.
            wrong += bits(out.sci.get(0, r, c)) != 0 || bits(out.err.get(0, r, c)) != 0 ||
                     bits(out.time.get(0, r, c)) != 0 || out.dq.get(0, r, c) != 0 || out.samp.get(0, r, c) != 0;
            wrong += out.sample_dq.get(0, r, c) != in.dq.get(0, r, c);
        }
    EXPECT_EQ(wrong, 0);
}

// Several callers at once, each with threads of its own.
TEST(FitArrays, ExposuresOnSeveralThreadsAtOnceGetTheirSerialResults)
{
    constexpr int kThreads = 4;
    const cridcalc_shape shape{6, 260, 300};
    std::vector<ExposureCase> expected;
    std::vector<ExposureArrays> inputs;
    std::vector<ResultArrays> outputs;
    // Sized up front so that each thread assigns its own element and the vector does not grow
    // while they run.
    std::vector<FitRun> runs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Settings differ by caller so that mixed-up state would show: thresholds 3, 4, 5 and 6,
        // reject_first 0, 1, 2 and 0, units alternating between counts and rate.
        expected.emplace_back(shape, plan(t % 2 ? UNITS_RATE : UNITS_COUNTS, 3.0f + t, int16_t(t % 3), 0, 100 + t));
        inputs.push_back(expected.back().arrays(Layout::time_order));
        outputs.emplace_back(shape, Layout::time_order);
    }
    std::vector<std::thread> threads;
    // The threads start after the vectors have reached their final size; growing one later would
    // move elements that running fits still use. Callers ask for 1, 2, 3 and 1 threads, so both
    // entry points run side by side.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            runs[t] = fit(shape, inputs[t].inputs(), expected[t].settings(), outputs[t].outputs(), 1 + t % 3);
        });
    // Joining comes before any result is read, which orders the threads' writes before the checks.
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(runs[t].status, CRIDCALC_ARRAYS_OK);
        EXPECT_EQ(expected[t].compare(outputs[t]), "");
        // Each exposure hears its own report, once.
        ASSERT_EQ(runs[t].messages.size(), t % 3 > 0 ? 2u : 1u);
        // For t = 1 the text ends without a semicolon, because the line about rejected samples
        // follows; for t = 0 this is the only line and carries it. The thresholds are whole
        // numbers, so printing 3 + t as an integer matches.
        EXPECT_EQ(runs[t].messages[0].text, " CRIDCALC using " + std::to_string(3 + t) +
                                                " sigma rejection threshold" + (t % 3 > 0 ? "" : ";"));
    }
}

// A message callback that fits another exposure: the nested call runs on
// threads of its own and both get their serial results.
struct Nested {
    // Not owned: the shape must outlive the outer call, as must the arrays behind the views in in
    // and out.
    const cridcalc_shape *shape;
    cridcalc_inputs in;
    cridcalc_outputs out;
    cridcalc_settings settings;
    FitRun run;
    bool done = false;
};

void fit_nested(const char *text, int warning, void *user)
{
    Nested &n = *static_cast<Nested *>(user);
    // The outer exposure rejects first samples, so its report has two lines and this callback runs
    // more than once; the flag keeps the nested fit to the first. The nested fit reports through
    // collect, not through this function, so it does not recurse.
    if (n.done) return;
    n.done = true;
    n.run = fit(*n.shape, n.in, n.settings, n.out, 3);
    (void)text, (void)warning;
}

TEST(FitArrays, AMessageCallbackMayCallTheInterfaceAgain)
{
    const SizeCase &outer = kSizeCases[6], &inner = kSizeCases[1];
    const ExposureCase outer_expected(outer.shape, outer.plan), inner_expected(inner.shape, inner.plan);
    ExposureArrays outer_in = outer_expected.arrays(Layout::time_order), inner_in = inner_expected.arrays(Layout::time_order);
    ResultArrays outer_out(outer.shape, Layout::time_order), inner_out(inner.shape, Layout::time_order);
    Nested nested{&inner.shape, inner_in.inputs(), inner_out.outputs(), inner_expected.settings(), {}};
    const cridcalc_inputs in = outer_in.inputs();
    const cridcalc_outputs out = outer_out.outputs();
    const cridcalc_settings settings = outer_expected.settings();
    cridcalc_outcome outcome;
    // Called directly, since fit would install collect as the callback.
    ASSERT_EQ(cridcalc_fit_arrays_threaded(&outer.shape, &in, &settings, &out, 2, fit_nested, &nested, &outcome),
              CRIDCALC_ARRAYS_OK);
    ASSERT_TRUE(nested.done);
    ASSERT_EQ(nested.run.status, CRIDCALC_ARRAYS_OK) << nested.run.outcome.text;
    EXPECT_EQ(outer_expected.compare(outer_out), "");
    EXPECT_EQ(inner_expected.compare(inner_out), "");
}

// A stride of PTRDIFF_MIN on an axis of size 1 is never used: no address is
// formed from it, and the results are those of any other stride.
TEST(FitArrays, StridesOnAxesOfSizeOneAreNeverUsed)
{
    const cridcalc_shape shapes[] = {{6, 1, 70}, {6, 70, 1}, {1, 20, 30}};
    for (const cridcalc_shape &shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.reads) + "x" + std::to_string(shape.rows) + "x" + std::to_string(shape.cols));
        const ExposureCase expected(shape, plan(UNITS_COUNTS, 3.0f, 0, 0, 81));
        ExposureArrays arrays = expected.arrays(Layout::time_order);
        ResultArrays results(shape, Layout::time_order);
        cridcalc_inputs in = arrays.inputs();
        cridcalc_outputs out = results.outputs();
        // The axis of size 1 in each shape: {6, 1, 70} gives 1, {6, 70, 1} gives 2 and {1, 20, 30}
        // gives 0.
        const int axis = shape.reads == 1 ? 0 : shape.rows == 1 ? 1 : 2;
        for (cridcalc_array3 *a : {&in.sci, &in.err, &in.dq, &in.time, &out.sample_dq}) a->stride[axis] = PTRDIFF_MIN;
        // Plane outputs have no read axis, so their axes sit one lower: axis 1 of a cube is
        // stride[0] here. With a single read there is nothing to change in them.
        if (axis > 0)
            for (cridcalc_array2 *a : {&out.sci, &out.err, &out.dq, &out.samp, &out.time}) a->stride[axis - 1] = PTRDIFF_MIN;
        for (const int32_t threads : {1, 2}) {
            const FitRun run = fit(shape, in, expected.settings(), out, threads);
            ASSERT_EQ(run.status, CRIDCALC_ARRAYS_OK) << run.outcome.text;
            EXPECT_EQ(expected.compare(results), "");
        }
    }
}

TEST(FitArrays, ThreadCountsOutsideTheRangeAreRefused)
{
    const cridcalc_shape shape{3, 4, 5};
    const ExposureCase expected(shape, plan(UNITS_COUNTS, 0.0f, 0, 0, 91));
    ExposureArrays in = expected.arrays(Layout::time_order);
    // Filled with a known byte so that the check after the loop can tell whether a refused call
    // wrote to sci.
    ResultArrays out(shape, Layout::time_order, 0xA5);
    for (const int32_t threads : {-1, CRIDCALC_MAX_THREADS + 1}) {
        const FitRun run = fit(shape, in.inputs(), expected.settings(), out.outputs(), threads);
        EXPECT_EQ(run.status, CRIDCALC_ARRAYS_E_SIZE);
        // The limit is spelled out in this text, and 1025 stands in the environment test, so a
        // change of CRIDCALC_MAX_THREADS must be carried to both.
        EXPECT_EQ(std::string(run.outcome.text),
                  "threads must be 0 (the default) to 1024; " + std::to_string(threads) + " was given");
        EXPECT_TRUE(run.messages.empty());
    }
    EXPECT_EQ(out.sci.bytes(), std::vector<unsigned char>(out.sci.bytes().size(), 0xA5));
}

TEST(FitArrays, TheDefaultThreadCountComesFromTheEnvironmentOrTheUsableCores)
{
    // Cleared first so that a value inherited from the shell does not pass for the number of
    // cores. The environment belongs to the whole process, hence the second clearing at the end,
    // for tests that run later with threads 0.
    unsetenv("CRIDCALC_NUM_THREADS");
    const int32_t cores = cridcalc_default_threads();
    EXPECT_GE(cores, 1);
    // A usable value is taken as it is; zero, a negative number, trailing characters and a count
    // above the limit fall back to the cores without an error.
    const struct {
        const char *value;
        int32_t threads;
    } cases[] = {{"3", 3}, {"1", 1}, {"0", cores}, {"-2", cores}, {"4x", cores}, {"", cores}, {"1025", cores}};
    for (const auto &c : cases) {
        // The last argument asks for overwriting; without it the first case's value would stay for
        // the rest.
        setenv("CRIDCALC_NUM_THREADS", c.value, 1);
        EXPECT_EQ(cridcalc_default_threads(), c.threads) << c.value;
    }
    unsetenv("CRIDCALC_NUM_THREADS");
}

}  // namespace
}  // namespace arrays_test
