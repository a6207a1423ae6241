// The library's driver, which fits row segments side by side, and the array
// interface, which runs the same core on blocks on several threads, against
// the straightforward driver that fits pixel after pixel, column by column:
// over randomized exposures all must leave every byte of the three records
// and every message the same.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cridcalc/arrays.h"
#include "mcrid.h"
#include "rampfit.h"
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

// The segment paths that do_cridcalc leaves to processors with narrower
// vectors than this one's: path k of the runnable ones.
template <int k>
void visit_narrower_path(const cridcalc::Settings &s, const cridcalc::BlockView &v,
                         cridcalc::DriverScratch &scratch)
{
    const cridcalc::SegmentPath path = cridcalc::runnable_segment_paths().path[k];
    cridcalc::visit_row_segments(path, s, v, scratch);
}

template <int k>
int32_t narrower_path_call(Records &rec)
{
    return cridcalc::run_multi_sample(&rec.info(), rec.stack(), &rec.out(), visit_narrower_path<k>);
}

// The array interface's messages as the library hands them to its host.
void as_host_message(const char *text, int, void *)
{
    messages().push_back(testhost::info_message(text));
}

template <typename T>
cridcalc_array3 stack_view(Records &rec, int samples, T (ImageGroup::*plane)[PLANE_ROWS][PLANE_COLS])
{
    ImageGroup *zeroth = stack_group(rec.stack(), static_cast<size_t>(samples) - 1);
    return {&(zeroth->*plane)[0][0], {-static_cast<ptrdiff_t>(sizeof(ImageGroup)), PLANE_COLS * sizeof(T), sizeof(T)}};
}

template <typename T>
cridcalc_array2 out_view(Records &rec, T (ImageGroup::*plane)[PLANE_ROWS][PLANE_COLS])
{
    return {&(rec.out().*plane)[0][0], {PLANE_COLS * sizeof(T), sizeof(T)}};
}

// cridcalc_fit_arrays_threaded on three threads straight on the records'
// planes (in group order), the threshold written back as the library does.
// sample_dq is an array of its own (the interface takes no output that
// interleaves with an input), copied into the stack's dq planes after.
// Rectangles of no pixels, which the interface refuses and the library
// visits as nothing, go to the library; so do the settings and samples that
// the interface refuses (values outside those allowed, times that do not
// increase, negative uncertainties) and the library takes as they come: its
// call then starts afresh, without the messages of the refused one, and
// writes every result plane the refused one may have written in part.
int32_t arrays_call(Records &rec)
{
    ExposureInfo &info = rec.info();
    const ImageGroup &last_read = *stack_group(rec.stack(), 0);
    const int n = info.sample_count;
    if (last_read.row_count < 1 || last_read.col_count < 1) return library_call(rec);
    const cridcalc_shape shape{n, last_read.row_count, last_read.col_count};
    const cridcalc_inputs in{stack_view(rec, n, &ImageGroup::sci), stack_view(rec, n, &ImageGroup::err),
                             stack_view(rec, n, &ImageGroup::dq), stack_view(rec, n, &ImageGroup::time)};
    const int rows = last_read.row_count, cols = last_read.col_count;
    std::vector<int16_t> sample_dq(static_cast<size_t>(n) * rows * cols);
    const cridcalc_array3 sample_dq_view{sample_dq.data(), {2 * rows * cols, 2 * cols, 2}};
    const cridcalc_outputs out{out_view(rec, &ImageGroup::sci), out_view(rec, &ImageGroup::err),
                               out_view(rec, &ImageGroup::dq),  out_view(rec, &ImageGroup::samp),
                               out_view(rec, &ImageGroup::time), sample_dq_view};
    const cridcalc_settings settings = cridcalc_settings_of_info(&info);
    cridcalc_outcome outcome;
    const int32_t result =
        cridcalc_fit_arrays_threaded(&shape, &in, &settings, &out, 3, as_host_message, nullptr, &outcome);
    if (result == CRIDCALC_ARRAYS_E_SETTING || result == CRIDCALC_ARRAYS_E_INPUT) {
        messages().clear();
        return library_call(rec);
    }
    if (info.reject_threshold == 0.0f) info.reject_threshold = outcome.threshold_used;
    for (int m = 0; m < n; ++m)
        for (int r = 0; r < rows; ++r)
            std::memcpy(stack_group(rec.stack(), n - 1 - m)->dq[r], &sample_dq[(m * rows + r) * cols], 2 * cols);
    return result;
}

struct Driver {
    std::string name;
    int32_t (*call)(Records &);
};

// do_cridcalc, the array interface, then every narrower path the
// processor runs.
std::vector<Driver> fast_drivers()
{
    const cridcalc::SegmentPaths paths = cridcalc::runnable_segment_paths();
    int32_t (*const narrower[])(Records &) = {narrower_path_call<0>, narrower_path_call<1>};
    std::vector<Driver> drivers{{"do_cridcalc", library_call}, {"array interface", arrays_call}};
    for (int k = 0; k + 1 < paths.count; ++k)
        drivers.push_back({std::to_string(paths.path[k].lanes) + "-lane path", narrower[k]});
    return drivers;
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

// Runs the library's entry and its narrower paths against the straightforward
// driver, each on its own copy of the records that fill writes.
template <typename Fill>
void expect_same_records(int samples, const Fill &fill, const std::string &label)
{
    Records reference(samples);
    fill(reference.info(), reference.stack());
    const Outcome expected = run(reference_call, reference);
    SCOPED_TRACE(label);
    for (const Driver &driver : fast_drivers()) {
        Records fast(samples);
        fill(fast.info(), fast.stack());
        const Outcome got = run(driver.call, fast);
        SCOPED_TRACE(driver.name);
        expect_same(fast, got, reference, expected);
    }
}

void expect_same_records(const ExposurePlan &plan, const std::string &label)
{
    expect_same_records(
        plan.samples,
        [&](ExposureInfo &info, GroupStack *stack) { fill_exposure(plan, info, stack); }, label);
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
                const ExposurePlan plan = scenario_plan(scenario, samples, units);
                expect_same_records(plan, std::to_string(samples) + " samples, " + scenario.name +
                                              ", units " + std::to_string(units));
                if (HasFailure()) return;
            }
        }
    }
}

// Ramps made to sit on the decisions the segment path takes by other means
// than fitsamps: residual steps on the threshold (jump tests, and the gates
// in front of the spike tests), value steps on T times the neighbour's
// uncertainty (rises, and the falls that bound where spike tests run),
// spikes of equal size, and uncertainties whose square or weight
// overflows, underflows or is subnormal.
namespace {

struct Ramp {
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
    explicit Ramp(int n) : sci(n), err(n), time(n), dq(n) {}
};

// fl(d_j - d_(j-1)) of the first pass over a ramp without stored flags,
// with d_0 = 0: what the jump test of sample j compares with the threshold.
float first_residual_step(const Ramp &ramp, int j)
{
    const int n = static_cast<int>(ramp.sci.size());
    std::vector<int16_t> dq(n, 0);
    dq[0] = SPIKE_FLAG;
    float intercept, slope, sigma;
    cridcalc::linfit(ramp.time.data(), ramp.sci.data(), ramp.err.data(), dq.data(),
                     static_cast<int16_t>(n), &intercept, &slope, &sigma);
    const auto residual = [&](int i) {
        if (i == 0 || ramp.err[i] == 0.0f) return 0.0f;
        return (ramp.sci[i] - (intercept + slope * ramp.time[i])) / ramp.err[i];
    };
    return residual(j) - residual(j - 1);
}

// Moves sample j's value to one of the two neighbouring floats between which
// quantity(value) passes `above` (chosen by pick), if such a pair is found
// within the search interval.
template <typename Quantity>
void put_on_boundary(float &value, float lo, float hi, float above, Quantity quantity, bool pick)
{
    const auto passes = [&](float v) {
        value = v;
        return quantity() > above;
    };
    if (passes(lo) || !passes(hi)) {
        value = lo;
        return;
    }
    for (int k = 0; k < 200; ++k) {
        const float mid = lo + (hi - lo) * 0.5f;
        if (mid <= lo || mid >= hi) break;
        (passes(mid) ? hi : lo) = mid;
    }
    value = pick ? hi : lo;
}

float extreme_uncertainty(std::mt19937 &rng)
{
    static const float kExtremes[] = {
        1.8446742e19f,  // e * e just below the largest float
        1.8446744e19f,  // e * e overflows
        9.3e18f,        // 1 / (e * e) subnormal
        1.0842022e-19f, // e * e near the smallest normal
        5.0e-20f,       // e * e subnormal, its weight overflows
        3.0e-23f,       // e * e the smallest subnormals
        2.0e-23f,       // e * e underflows to 0: weight infinite
        1.0e-45f,       // the smallest subnormal itself
    };
    std::uniform_int_distribution<int> which(0, 7);
    const float e = kExtremes[which(rng)];
    return std::uniform_int_distribution<int>(0, 1)(rng) ? e : -e;
}

// One pixel's ramp of n samples, of one of the kinds above.
Ramp crafted_ramp(int n, float threshold, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> normal;
    Ramp ramp(n);
    const float flux = 2.0f + 58.0f * unit(rng);
    for (int m = 0; m < n; ++m) {
        ramp.time[m] = 1.5f + 5.0f * static_cast<float>(m);
        ramp.err[m] = std::sqrt(flux * ramp.time[m] + 144.0f);
        ramp.sci[m] = flux * ramp.time[m] + ramp.err[m] * normal(rng);
    }
    if (n < 3) return ramp;
    std::uniform_int_distribution<int> sample(1, n - 1), interior(2, n < 4 ? 2 : n - 2);
    const bool pick = unit(rng) < 0.5f;
    switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
    case 0: {  // a residual step on the threshold: jump test and gates
        const int j = sample(rng);
        const float span = 40.0f * ramp.err[j];
        const float start = ramp.sci[j];
        put_on_boundary(ramp.sci[j], start - span, start + span, threshold,
                        [&] { return first_residual_step(ramp, j); }, pick);
        break;
    }
    case 1: {  // a spike with a residual step on the threshold after it
        if (n < 4) break;
        const int i = interior(rng);
        ramp.sci[i] += 20.0f * ramp.err[i];
        const float span = 40.0f * ramp.err[i + 1];
        const float start = ramp.sci[i + 1];
        put_on_boundary(ramp.sci[i + 1], start - span, start + span, -threshold,
                        [&] { return -first_residual_step(ramp, i + 1); }, pick);
        break;
    }
    case 2: {  // a spike whose value step lies on T times the neighbour's uncertainty
        if (n < 4) break;
        const int i = interior(rng);
        ramp.err[i] = ramp.err[i - 1] * 0.05f;  // a large residual for a small value step
        const float margin = threshold * ramp.err[i - 1];
        const float start = ramp.sci[i - 1];
        ramp.sci[i + 1] = ramp.sci[i - 1];
        put_on_boundary(ramp.sci[i], start, start + 4.0f * std::fabs(margin) + 1.0f, margin,
                        [&] { return ramp.sci[i] - ramp.sci[i - 1]; }, pick);
        break;
    }
    case 3: {  // spikes of equal size, upward, downward and last
        if (n < 4) break;
        for (int m = 0; m < n; ++m) ramp.sci[m] = std::round(ramp.sci[m]);
        const float size = std::round(30.0f * ramp.err[n / 2]);
        const int a = interior(rng), b = interior(rng);
        ramp.sci[a] = ramp.sci[a - 1] + size;
        if (b + 1 < n && b != a && b != a - 1 && b != a + 1) ramp.sci[b] = ramp.sci[b + 1] - size;
        if (unit(rng) < 0.5f) ramp.sci[n - 1] = ramp.sci[n - 2] + size;
        break;
    }
    case 4: {  // a spike at either end of the interior whose fall lies on T times
               // the uncertainty on that side, sometimes behind a larger one
        if (n < 4) break;
        const int i = unit(rng) < 0.5f ? 2 : n - 2;
        const bool up = unit(rng) < 0.5f;
        const int falls_to = up ? i + 1 : i - 1, rises_to = up ? i - 1 : i + 1;
        ramp.err[i] = ramp.err[falls_to] * 0.05f;  // large residual steps
        ramp.err[rises_to] = ramp.err[falls_to] * 0.5f;  // the other side passes
        const float margin = threshold * ramp.err[falls_to];
        const float start = ramp.sci[falls_to];
        ramp.sci[rises_to] = start;
        const float reach = 4.0f * std::fabs(margin) + 1.0f;
        if (up) {
            put_on_boundary(ramp.sci[i], start, start + reach, margin,
                            [&] { return ramp.sci[i] - ramp.sci[i + 1]; }, pick);
        } else {
            put_on_boundary(ramp.sci[i], start - reach, start, -margin,
                            [&] { return ramp.sci[i] - ramp.sci[i - 1]; }, pick);
        }
        // A larger spike first: this one is judged in a later pass.
        const int other = i == 2 ? n - 2 : 2;
        if (n >= 7 && unit(rng) < 0.5f) ramp.sci[other] += 40.0f * reach;
        break;
    }
    case 5:  // uncertainties at the edges of the float range
        for (int m = 0; m < n; ++m)
            if (unit(rng) < 0.3f) ramp.err[m] = extreme_uncertainty(rng);
        break;
    default:  // a plain ramp
        break;
    }
    return ramp;
}

}  // namespace

// Writes the ramps, pixel p at row p / cols and column p % cols.
template <typename Ramps>
void put_ramps(ExposureInfo &info, GroupStack *stack, const Ramps &ramps, int samples, int rows,
               int cols, float threshold, int16_t units)
{
    info.sample_count = static_cast<int16_t>(samples);
    info.readout_mode = MULTI_SAMPLE_MODE;
    info.data_units = units;
    info.reject_threshold = threshold;
    info.reject_first = 0;
    info.zread_switch = 0;
    info.zread_time = 0.0;
    stack_group(stack, 0)->row_count = static_cast<int16_t>(rows);
    stack_group(stack, 0)->col_count = static_cast<int16_t>(cols);
    for (int p = 0; p < rows * cols; ++p) {
        const Ramp &ramp = ramps[p];
        for (int m = 0; m < samples; ++m) {
            ImageGroup *group = stack_group(stack, samples - 1 - m);
            const float t = ramp.time[m];
            // Rates are stored so that the gathered counts are near the
            // crafted ones.
            const bool rate = units == UNITS_RATE;
            group->sci[p / cols][p % cols] = rate ? ramp.sci[m] / t : ramp.sci[m];
            group->err[p / cols][p % cols] = rate ? ramp.err[m] / t : ramp.err[m];
            group->dq[p / cols][p % cols] = ramp.dq[m];
            group->time[p / cols][p % cols] = t;
        }
    }
}

TEST(Differential, RampsOnTheDecisionBoundariesMatchByteForByte)
{
    std::mt19937 rng(20261221);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const int samples : {3, 4, 5, 10, 26}) {
        for (const float threshold : {4.0f, 2.5f, 0.5f, -1.0f, nan, -nan}) {
            for (const int16_t units : {int16_t(UNITS_COUNTS), int16_t(UNITS_RATE)}) {
                const int rows = 2, cols = PLANE_COLS;
                std::vector<Ramp> ramps;
                for (int p = 0; p < rows * cols; ++p) {
                    ramps.push_back(crafted_ramp(samples, threshold, rng));
                }
                expect_same_records(
                    samples,
                    [&](ExposureInfo &info, GroupStack *stack) {
                        put_ramps(info, stack, ramps, samples, rows, cols, threshold, units);
                    },
                    std::to_string(samples) + " samples, threshold " +
                        std::to_string(threshold) + ", units " + std::to_string(units));
                if (HasFailure()) return;
            }
        }
    }
}

// Residual steps exactly equal to the threshold (which the tests must not
// pass): the threshold is a step of one ramp, and copies of that ramp with
// values, uncertainties and times scaled by powers of 2, which scale every
// sum of the fit exactly and leave every residual as it was, fill a third
// of the pixels; the others are crafted around that threshold.
TEST(Differential, ResidualStepsEqualToTheThresholdMatchByteForByte)
{
    std::mt19937 rng(20261222);
    for (const int samples : {3, 4, 5, 10, 26}) {
        for (int trial = 0; trial < 4; ++trial) {
            Ramp model = crafted_ramp(samples, 4.0f, rng);
            if (trial % 2 == 1 && samples >= 4) {  // a spike, its larger step the threshold
                model.sci[samples / 2] += 12.0f * model.err[samples / 2];
            }
            // The largest step: the others stay below the threshold.
            float threshold = first_residual_step(model, 1);
            for (int j = 2; j < samples; ++j) threshold = std::fmax(threshold, first_residual_step(model, j));
            if (trial % 2 == 1 && samples >= 4) {
                const int i = samples / 2;
                threshold = std::fmin(first_residual_step(model, i), -first_residual_step(model, i + 1));
            }
            if (!(threshold > 0.0f)) threshold = std::fabs(threshold) + 0.25f;
            const int rows = 2, cols = PLANE_COLS;
            std::vector<Ramp> ramps;
            for (int p = 0; p < rows * cols; ++p) {
                if (p % 3 == 0) {
                    Ramp copy = model;
                    const int k = std::uniform_int_distribution<int>(-3, 3)(rng);
                    for (int m = 0; m < samples; ++m) {
                        copy.sci[m] = std::ldexp(copy.sci[m], k);
                        copy.err[m] = std::ldexp(copy.err[m], k);
                        copy.time[m] = std::ldexp(copy.time[m], k);
                    }
                    ramps.push_back(copy);
                } else {
                    ramps.push_back(crafted_ramp(samples, threshold, rng));
                }
            }
            for (const int16_t units : {int16_t(UNITS_COUNTS), int16_t(UNITS_RATE)}) {
                expect_same_records(
                    samples,
                    [&](ExposureInfo &info, GroupStack *stack) {
                        put_ramps(info, stack, ramps, samples, rows, cols, threshold, units);
                    },
                    std::to_string(samples) + " samples, threshold " +
                        std::to_string(threshold) + ", trial " + std::to_string(trial) +
                        ", units " + std::to_string(units));
                if (HasFailure()) return;
            }
        }
    }
}
