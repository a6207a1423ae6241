// The optimal method against an independent dense model of it, on ramps
// made by hand to hold each kind of event and on random ramps, and the
// rules it shares with the exact method (flags, settings, results).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "optimal_fit.h"
#include "optimal_model.h"

namespace {

using cridcalc::Settings;

// Pixels of one row, planes [read][pixel], as the core reads them.
struct Row {
    // The input planes hold reads * pixels values, read by read, and the out_ and var_ vectors one
    // value per pixel.
    int reads, pixels;
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
    std::vector<float> out_sci, out_err, out_time, var_poisson, var_rnoise;
    std::vector<int16_t> out_dq, out_samp;

    Row(int reads, int pixels)
        : reads(reads), pixels(pixels), sci(reads * pixels), err(reads * pixels), time(reads * pixels),
          dq(reads * pixels), out_sci(pixels), out_err(pixels), out_time(pixels), var_poisson(pixels),
          var_rnoise(pixels), out_dq(pixels), out_samp(pixels)
    {
    }
    float &at(std::vector<float> &plane, int m, int p) { return plane[m * pixels + p]; }

    // The view borrows the vectors' storage, so it is valid only while the row lives and none of
    // them is resized.
    cridcalc::BlockView view()
    {
        // Strides are in bytes: with 203 pixels, 812 from one read to the next for floats and 406
        // for the flag words.
        const std::ptrdiff_t read4 = pixels * 4, read2 = pixels * 2;
        cridcalc::BlockView v{{reinterpret_cast<char *>(sci.data()), read4, 0},
                              {reinterpret_cast<char *>(err.data()), read4, 0},
                              {reinterpret_cast<char *>(time.data()), read4, 0},
                              {reinterpret_cast<char *>(dq.data()), read2, 0},
                              {reinterpret_cast<char *>(out_sci.data()), 0},
                              {reinterpret_cast<char *>(out_err.data()), 0},
                              {reinterpret_cast<char *>(out_time.data()), 0},
                              {reinterpret_cast<char *>(out_dq.data()), 0},
                              {reinterpret_cast<char *>(out_samp.data()), 0},
                              1,
                              pixels};
        v.var_poisson = {reinterpret_cast<char *>(var_poisson.data()), 0};
        v.var_rnoise = {reinterpret_cast<char *>(var_rnoise.data()), 0};
        return v;
    }
};

// Fields not set here are zero from the initialization. A read_noise of 0 makes the fit take each
// pixel's own noise from its err plane.
Settings optimal_settings(int reads, float read_noise, float threshold = 4.5f)
{
    Settings s{};
    s.samples = reads;
    s.data_units = 0;  // the values as they are, as the model takes them
    s.reject_threshold = threshold;
    s.method = CRIDCALC_METHOD_OPTIMAL;
    s.read_noise = read_noise;
    s.gain = 1.0f;
    return s;
}

// The work space is sized by s.samples, which has to match row.reads. The run writes its marks
// into row.dq, so the stored flags are changed afterwards. A failed ASSERT_TRUE leaves this
// function only, and the caller goes on to its comparisons.
void run(const Settings &s, Row &row)
{
    cridcalc::OptimalWork work(s.samples);
    ASSERT_TRUE(work.ok());
    cridcalc::visit_optimal(s, row.view(), work);
}

// A ramp as the model sees it, from the row's stored planes.
optimal_model::Ramp model_ramp(const Settings &s, Row &row, int p)
{
    optimal_model::Ramp r;
    for (int m = 0; m < row.reads; ++m) {
        const float x = row.at(row.sci, m, p), t = row.at(row.time, m, p);
        r.value.push_back(x);
        r.time.push_back(t);
        // Bad reads are still pushed, so that positions in the model stay equal to read numbers;
        // good alone rules them out. Bits in PASS_FLAGS do not make a read bad.
        r.good.push_back((row.dq[m * row.pixels + p] & ~PASS_FLAGS) == 0 && std::isfinite(x) && std::isfinite(t));
    }
    const double sigma = s.read_noise > 0 ? s.read_noise : row.at(row.err, 0, p);
    r.read_noise2 = sigma * sigma;
    r.inverse_gain = 1.0 / s.gain;
    r.threshold = s.reject_threshold;
    return r;
}

// Within 1e-4 of the model, relative to the value or, for values near 0,
// to the scale they are measured on.
void expect_close(double got, double want, double scale, const char *what, int p)
{
    // With want 0.001 and scale 2 the tolerance is 2e-4 and not 1e-7. With scale 0 the check is
    // purely relative, so an expected 0 must be met exactly. A NaN fails, as its comparison is
    // false.
    EXPECT_LE(std::fabs(got - want), 1e-4 * std::max(std::fabs(want), scale)) << what << " of pixel " << p;
}

// Every pixel of the row against the model, before the row is run.
void expect_model_agrees(const Settings &s, Row &row)
{
    // The model is run and the flags are copied first, because run() adds marks to the same dq
    // words that model_ramp reads.
    std::vector<optimal_model::Result> want;
    std::vector<std::vector<int16_t>> stored(row.pixels);
    for (int p = 0; p < row.pixels; ++p) {
        want.push_back(optimal_model::fit(model_ramp(s, row, p)));
        for (int m = 0; m < row.reads; ++m) stored[p].push_back(row.dq[m * row.pixels + p]);
    }
    run(s, row);
    for (int p = 0; p < row.pixels; ++p) {
        const optimal_model::Result &w = want[p];
        std::string ramp = "ramp";
        // The values and original flags go into the trace, so a failing random ramp can be rebuilt
        // from the message.
        for (int m = 0; m < row.reads; ++m)
            ramp += " " + std::to_string(row.at(row.sci, m, p)) + "/" + std::to_string(stored[p][m]);
        SCOPED_TRACE(ramp + ", err " + std::to_string(row.at(row.err, 0, p)));
        const double sigma = std::sqrt(w.variance);
        expect_close(row.out_sci[p], w.rate, sigma, "rate", p);
        expect_close(row.out_err[p], sigma, 0.0, "sigma", p);
        expect_close(row.var_rnoise[p], w.var_read, w.variance, "read-noise variance", p);
        expect_close(row.var_poisson[p], w.var_shot, w.variance, "shot-noise variance", p);
        EXPECT_EQ(row.out_samp[p], w.used) << "pixel " << p;
        EXPECT_EQ(row.out_time[p], static_cast<float>(w.last_time)) << "pixel " << p;
        // A jump flag, whether stored in the input or found by the fit, is expected on its read
        // and all later ones: a jump at read 3 of 12 marks reads 3 to 11. An outlier's mark stays
        // on its own read.
        int16_t carried = 0;
        for (int m = 0; m < row.reads; ++m) {
            carried |= (stored[p][m] | w.marks[m]) & CR_FLAG;
            const int16_t expected = stored[p][m] | w.marks[m] | carried;
            EXPECT_EQ(row.dq[m * row.pixels + p], expected) << "read " << m << " of pixel " << p;
        }
    }
}

// A ramp at `rate` counts/s with read noise, reads 10 s apart.
void fill_ramp(Row &row, int p, double rate, double noise, std::mt19937 &rng)
{
    std::normal_distribution<double> normal;
    double accumulated = 0;
    for (int m = 0; m < row.reads; ++m) {
        const double t = 10.0 * (m + 1);
        // Shot noise builds up from read to read: at rate 5 each 10 s step adds 50 counts on
        // average with variance 50, which matches the model at gain 1. Read noise is drawn anew
        // for each read and never enters the running sum.
        accumulated += rate * 10.0 + std::sqrt(rate * 10.0) * normal(rng);
        row.at(row.sci, m, p) = static_cast<float>(accumulated + noise * normal(rng));
        row.at(row.err, m, p) = static_cast<float>(noise);
        row.at(row.time, m, p) = static_cast<float>(t);
    }
}

// Pixel p's marks in the stored words after the run, CR_FLAG carried.
std::vector<int16_t> marks_of(const Row &row, int p)
{
    std::vector<int16_t> marks;
    for (int m = 0; m < row.reads; ++m) marks.push_back(row.dq[m * row.pixels + p] & (CR_FLAG | SPIKE_FLAG));
    return marks;
}

// Compares the marks with the planned events as well as with the model, so an error common to both
// fits would still show. At rate 5 and noise 20 a difference has a sigma of about sqrt(850) = 29,
// so even the smallest events, 500 counts, stand far above the threshold of 4.5.
TEST(OptimalMethod, FindsEveryKindOfEventWhereItIsAndAgreesWithTheModel)
{
    const int n = 12;
    std::mt19937 rng(7);
    // Per pixel: a jump at every position, an outlier up and down at every
    // interior read, two jumps.
    struct Event {
        int read;
        double size;
        bool outlier;
    };
    std::vector<std::vector<Event>> plans;
    // Jumps start at read 1 because read 0 has no difference leading to it.
    for (int j = 1; j < n; ++j) plans.push_back({{j, 600.0, false}});
    for (int j = 1; j < n; ++j) plans.push_back({{j, -600.0, false}});
    // The first and last reads are left out: each touches a single difference, where an outlier
    // looks the same as a jump.
    for (int j = 1; j + 1 < n; ++j) plans.push_back({{j, 500.0, true}});
    for (int j = 1; j + 1 < n; ++j) plans.push_back({{j, -500.0, true}});
    plans.push_back({{3, 800.0, false}, {8, 700.0, false}});
    // Two jumps in adjacent differences, up 800 and then down 2400. Unequal steps keep the pair
    // from fitting as one outlier, which would need equal and opposite ones.
    plans.push_back({{4, 800.0, false}, {5, -2400.0, false}});
    Row row(n, static_cast<int>(plans.size()));
    for (int p = 0; p < row.pixels; ++p) {
        fill_ramp(row, p, 5.0, 20.0, rng);
        // An outlier changes its own read only, while a jump lifts that read and all after it.
        for (const Event &e : plans[p])
            for (int m = e.read; m < (e.outlier ? e.read + 1 : n); ++m) row.at(row.sci, m, p) += e.size;
    }
    const Settings s = optimal_settings(n, 20.0f);
    expect_model_agrees(s, row);
    for (int p = 0; p < row.pixels; ++p) {
        std::vector<int16_t> expected(n, 0);
        int16_t carried = 0;
        for (int m = 0; m < n; ++m) {
            for (const Event &e : plans[p])
                if (e.read == m) {
                    if (e.outlier) expected[m] |= SPIKE_FLAG;
                    else carried = CR_FLAG;
                }
            expected[m] |= carried;
        }
        EXPECT_EQ(marks_of(row, p), expected) << "pixel " << p;
    }
}

// Four pixels hold the same ramp and differ only in what the flagged read contains, so their
// results must be equal to the last bit. NaN and infinity are among the values because a single
// use of either in the arithmetic would spread to the sums.
TEST(OptimalMethod, AFlaggedReadCountsForNothingWhateverItHolds)
{
    const int n = 10, flagged = 4;
    const float held[] = {1e4f, -1e4f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
    Row row(n, 4);
    for (int p = 0; p < row.pixels; ++p) {
        std::mt19937 rng(3);  // the same ramp in every pixel
        fill_ramp(row, p, 5.0, 20.0, rng);
        row.at(row.sci, flagged, p) = held[p];
        row.dq[flagged * row.pixels + p] = 4;
    }
    const Settings s = optimal_settings(n, 20.0f);
    expect_model_agrees(s, row);
    for (int p = 1; p < row.pixels; ++p) {
        EXPECT_EQ(row.out_sci[p], row.out_sci[0]);
        EXPECT_EQ(row.out_err[p], row.out_err[0]);
    }
    // Only the flagged read is lost: its two differences go, but the reads on either side still
    // touch others.
    EXPECT_EQ(row.out_samp[0], n - 1);
    EXPECT_EQ(marks_of(row, 0), std::vector<int16_t>(n, 0));
    EXPECT_NEAR(row.out_sci[0], 5.0, 5 * row.out_err[0]);
}

// With 2 or 3 reads there are at most two differences, too few for any candidate, so the added
// jump stays in the fit. With 4 reads there are three, the smallest number that is searched.
TEST(OptimalMethod, ShortAndEmptyRampsAgreeWithTheModel)
{
    std::mt19937 rng(11);
    for (int n : {2, 3, 4}) {
        Row row(n, 6);
        // Pixel 0 gets rate 0, a ramp of read noise alone.
        for (int p = 0; p < row.pixels; ++p) fill_ramp(row, p, 3.0 * p, 15.0, rng);
        row.at(row.sci, n - 1, 1) += 2000.0f;            // a jump in the last difference
        row.dq[1 * row.pixels + 2] = 0x0001;              // read 1 flagged
        // With no usable read the rate, sigma and sample count are all 0, yet the flags must still
        // reach out_dq.
        for (int m = 0; m < n; ++m) row.dq[m * row.pixels + 3] = 0x0801;  // every read flagged
        row.dq[0 * row.pixels + 4] = 0x0010;              // a pass-through bit only
        expect_model_agrees(optimal_settings(n, 15.0f), row);
        EXPECT_EQ(row.out_samp[3], 0) << n << " reads";
        EXPECT_EQ(row.out_sci[3], 0.0f);
        EXPECT_EQ(row.out_err[3], 0.0f);
        EXPECT_EQ(row.out_dq[3], 0x0801) << "the flags of every read";
        EXPECT_EQ(row.out_dq[4], 0x0010) << "only the pass-through bits";
        EXPECT_EQ(row.out_samp[0], n);
    }
}

TEST(OptimalMethod, RandomRampsAgreeWithTheModel)
{
    // The seed fixes the engine's sequence, but the standard leaves the distributions' algorithms
    // to the library, so the ramps can differ between platforms.
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> unit;
    for (int n : {5, 17, 40}) {
        Row row(n, 203);  // batches of lanes and a partial one
        for (int p = 0; p < row.pixels; ++p) {
            const double noise = 5 + 30 * unit(rng);
            // The product of two uniform draws favours faint pixels: rates reach up to 50 but
            // average 12.5.
            fill_ramp(row, p, 50 * unit(rng) * unit(rng), noise, rng);
            for (int m = 0; m < n; ++m) {
                // One draw decides the fate of each read: 3 % start a jump, 3 % become outliers
                // and 2 % are flagged. A ramp of 40 reads thus often holds several events, which
                // exercises repeated rejection.
                const double u = unit(rng);
                // The offset is drawn again for every later read, between -12 and 28 times the
                // noise, so the reads after the jump scatter widely instead of moving up together.
                if (u < 0.03) for (int k = m; k < n; ++k) row.at(row.sci, k, p) += (unit(rng) - 0.3) * 40 * noise;
                else if (u < 0.06) row.at(row.sci, m, p) += (unit(rng) - 0.5) * 30 * noise;
                else if (u < 0.08) row.dq[m * row.pixels + p] = 0x0004;
            }
        }
        // Read noise 0: each pixel's own, the err of its zeroth read.
        expect_model_agrees(optimal_settings(n, 0.0f), row);
    }
}

}  // namespace
