// Whole exposures through the host entry point: gather, fit, result planes,
// flags written back, settings report, refusals, and every byte the call
// must leave alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "rampfit.h"
#include "test_host.h"

using testhost::changed_offsets;
using testhost::info_message;
using testhost::library;
using testhost::messages;
using testhost::Records;

namespace {

// Builds exposure records in memory, sends them through the host entry point and compares the
// outcome with a direct call of fitsamps on the same ramp. A test fills a Settings, lets apply
// write it into the records, stores ramps with put_ramp and then makes the call. Expected values
// come from fit_of, which must be given the flags and converted units that the call is supposed to
// work out for itself. Results are read back through expect_output and stored_dq.
constexpr int16_t S = SPIKE_FLAG;
constexpr int16_t C = CR_FLAG;

// One sample of a pixel's ramp, in ramp order (sample 0 is the zeroth read).
struct Sample {
    float sci, err;
    int16_t dq;
    float time;
};
using Ramp = std::vector<Sample>;

struct Settings {
    int16_t samples = 6;
    int16_t units = UNITS_COUNTS;
    float threshold = 4.0f;
    int16_t reject_first = 0;
    int16_t zread_switch = 0;
    double zread_time = 0.0;
    int16_t rows = 1, cols = 1;
};

// The row and column counts go into group 0 because that is where the call takes its rectangle
// from.
void apply(Records &rec, const Settings &s)
{
    ExposureInfo &info = rec.info();
    info.sample_count = s.samples;
    info.readout_mode = MULTI_SAMPLE_MODE;
    info.data_units = s.units;
    info.reject_threshold = s.threshold;
    info.reject_first = s.reject_first;
    info.zread_switch = s.zread_switch;
    info.zread_time = s.zread_time;
    rec.group(0).row_count = s.rows;
    rec.group(0).col_count = s.cols;
}

// Stores the ramp backwards: with 8 samples the zeroth read lands in group 7 and the last read in
// group 0. The ramp must not be longer than the stack has groups.
void put_ramp(Records &rec, int r, int c, const Ramp &ramp)
{
    const int n = static_cast<int>(ramp.size());
    for (int m = 0; m < n; ++m) {
        ImageGroup &g = rec.group(n - 1 - m);
        g.sci[r][c] = ramp[m].sci;
        g.err[r][c] = ramp[m].err;
        g.dq[r][c] = ramp[m].dq;
        g.time[r][c] = ramp[m].time;
    }
}

// Undoes the reversal of put_ramp, so that word m of the result belongs to sample m. It counts
// from rec.groups(), so the ramp must fill the whole stack for the two to agree.
std::vector<int16_t> stored_dq(Records &rec, int r, int c)
{
    std::vector<int16_t> words;
    for (int m = 0; m < rec.groups(); ++m) words.push_back(rec.group(rec.groups() - 1 - m).dq[r][c]);
    return words;
}

// A ramp rising `rate` per unit time with uncertainty `noise` and a gaussian
// scatter of a third of it, so that no sample strays near the threshold.
Ramp noisy_ramp(int n, float rate, float noise, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, noise / 3.0f);
    Ramp ramp;
    for (int m = 0; m < n; ++m) {
        const float t = 1.5f * static_cast<float>(m);
        ramp.push_back({rate * t + gauss(rng), noise, 0, t});
    }
    return ramp;
}

struct Expected {
    float slope, sigma, lasttime;
    int16_t ngood;
    std::vector<int16_t> dq;
};

// The fit of a ramp as the fit module gives it, on ramp values the test
// prepared itself.
Expected fit_of(const std::vector<float> &sci, const std::vector<float> &err,
                std::vector<int16_t> dq, const std::vector<float> &time, float threshold)
{
    Expected e{};
    cridcalc::FitWork work(sci.size());
    // fitsamps writes its rejections into the flag words, so it works on the copy kept in the
    // result and the caller's ramp keeps its own flags.
    e.dq = std::move(dq);
    cridcalc::fitsamps(static_cast<int16_t>(sci.size()), sci.data(), err.data(), e.dq.data(),
                       time.data(), threshold, &e.slope, &e.sigma, &e.ngood, &e.lasttime, work);
    return e;
}

Expected fit_of(const Ramp &ramp, float threshold)
{
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
    for (const Sample &s : ramp) {
        sci.push_back(s.sci);
        err.push_back(s.err);
        dq.push_back(s.dq);
        time.push_back(s.time);
    }
    return fit_of(sci, err, dq, time, threshold);
}

// Comparing bit patterns demands exact results: it tells 0.0 from -0.0 and lets a NaN equal the
// same NaN, neither of which == does.
uint32_t bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

void expect_output(Records &rec, int r, int c, float slope, float sigma, int16_t dq, int16_t samp,
                   float time)
{
    const ImageGroup &out = rec.out();
    EXPECT_EQ(bits(out.sci[r][c]), bits(slope)) << out.sci[r][c] << " vs " << slope;
    EXPECT_EQ(bits(out.err[r][c]), bits(sigma)) << out.err[r][c] << " vs " << sigma;
    EXPECT_EQ(out.dq[r][c], dq);
    EXPECT_EQ(out.samp[r][c], samp);
    EXPECT_EQ(bits(out.time[r][c]), bits(time)) << out.time[r][c] << " vs " << time;
}

// Byte ranges a call may write: the threshold and step_performed of the
// info record; the dq elements of processed pixels in the stack; the five
// planes' processed elements in the output group.
bool in_pixel_rect(size_t offset, size_t plane, size_t elem, int rows, int cols)
{
    // The offset counts from the start of an image group. With 2-byte elements, byte 518 of a
    // plane gives index 259, which is row 1, column 3; byte 519 belongs to the same element.
    if (offset < plane || offset >= plane + PLANE_ROWS * PLANE_COLS * elem) return false;
    const size_t index = (offset - plane) / elem;
    return static_cast<int>(index / PLANE_COLS) < rows && static_cast<int>(index % PLANE_COLS) < cols;
}

void expect_only_owned_changes(const Records &before, const Records &after, int rows, int cols)
{
    for (size_t off : changed_offsets(before.info_bytes(), after.info_bytes())) {
        const bool owned = (off >= offsetof(ExposureInfo, reject_threshold) &&
                            off < offsetof(ExposureInfo, reject_threshold) + 4);
        EXPECT_TRUE(owned) << "info byte " << off;
    }
    for (size_t off : changed_offsets(before.stack_bytes(), after.stack_bytes())) {
        // Taking off the lead word and then the remainder by the group size gives the offset
        // within a group, so one dq check serves each group. Testing for the lead word first keeps
        // the subtraction from wrapping.
        const bool owned = off >= GROUP_STACK_HEADER_SIZE &&
                           in_pixel_rect((off - GROUP_STACK_HEADER_SIZE) % sizeof(ImageGroup),
                                         offsetof(ImageGroup, dq), 2, rows, cols);
        ASSERT_TRUE(owned) << "stack byte " << off;
    }
    for (size_t off : changed_offsets(before.out_bytes(), after.out_bytes())) {
        const bool owned = in_pixel_rect(off, offsetof(ImageGroup, sci), 4, rows, cols) ||
                           in_pixel_rect(off, offsetof(ImageGroup, err), 4, rows, cols) ||
                           in_pixel_rect(off, offsetof(ImageGroup, dq), 2, rows, cols) ||
                           in_pixel_rect(off, offsetof(ImageGroup, samp), 2, rows, cols) ||
                           in_pixel_rect(off, offsetof(ImageGroup, time), 4, rows, cols);
        ASSERT_TRUE(owned) << "output byte " << off;
    }
}

// For calls that should be accepted: it checks the status here and leaves the return value to the
// test. The refusal test uses rec.call() directly, because its status is not 0.
int32_t run(Records &rec)
{
    const int32_t result = rec.call();
    EXPECT_EQ(*library().status, 0);
    return result;
}

}  // namespace

TEST(Driver, CleanRampIsFittedWithoutFlags)
{
    Records rec(8);
    Settings s;
    s.samples = 8;
    apply(rec, s);
    const Ramp ramp = noisy_ramp(8, 20.0f, 3.0f, 1);
    put_ramp(rec, 0, 0, ramp);
    const Expected e = fit_of(ramp, 4.0f);
    ASSERT_EQ(e.ngood, 7);

    EXPECT_EQ(run(rec), 0);
    // Counts: the slope and sigma are scaled by the last good time.
    expect_output(rec, 0, 0, e.slope * e.lasttime, e.sigma * e.lasttime, 0, 7, e.lasttime);
    EXPECT_EQ(e.lasttime, ramp[7].time);
    EXPECT_NEAR(e.slope, 20.0f, 1.0f);
    EXPECT_EQ(stored_dq(rec, 0, 0), std::vector<int16_t>(8, 0));
}

// A jump raises its read and all later ones, so the stored words carry the flag from read 6 to the
// end. Inside the fit only sample 6 is flagged and stitched, and samples 7 to 9 still count.
TEST(Driver, JumpIsFlaggedFromItsReadOn)
{
    Records rec(10);
    Settings s;
    s.samples = 10;
    s.units = UNITS_RATE + 1;  // neither conversion: the ramp holds the stored values
    apply(rec, s);
    Ramp ramp = noisy_ramp(10, 20.0f, 3.0f, 2);
    for (int m = 6; m < 10; ++m) ramp[m].sci += 40.0f;
    put_ramp(rec, 0, 0, ramp);

    EXPECT_EQ(run(rec), 0);
    EXPECT_EQ(stored_dq(rec, 0, 0), (std::vector<int16_t>{0, 0, 0, 0, 0, 0, C, C, C, C}));
    Ramp stitched = ramp;
    stitched[6].dq = C;
    const Expected e = fit_of(stitched, 4.0f);
    EXPECT_EQ(e.dq, (std::vector<int16_t>{0, 0, 0, 0, 0, 0, C, 0, 0, 0}));
    // Nine samples after the zeroth read less the stitched one leave 8. The stitch also takes its
    // step of 1.5 out of the time, so the last good time is 12 rather than 13.5.
    expect_output(rec, 0, 0, e.slope, e.sigma, 0, 8, e.lasttime);
    EXPECT_NEAR(e.slope, 20.0f, 1.0f);
}

// Unlike a jump flag, the spike flag is not carried to later reads, so 8 of the 9 samples after
// the zeroth read stay good.
TEST(Driver, SpikeIsFlaggedInItsOwnReadOnly)
{
    Records rec(10);
    Settings s;
    s.samples = 10;
    s.units = 0;
    apply(rec, s);
    Ramp ramp = noisy_ramp(10, 20.0f, 3.0f, 3);
    ramp[4].sci += 300.0f;
    put_ramp(rec, 0, 0, ramp);

    EXPECT_EQ(run(rec), 0);
    EXPECT_EQ(stored_dq(rec, 0, 0), (std::vector<int16_t>{0, 0, 0, 0, S, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rec.out().samp[0][0], 8);
}

// Codes 0 and 3 bring no conversion. Counts are scaled after the fit, rate data before it, and
// rate data are not scaled back at the end because the slope already is a rate.
TEST(Driver, UnitCodes)
{
    const Ramp ramp = noisy_ramp(6, 7.0f, 2.0f, 4);
    for (int16_t units : {0, UNITS_COUNTS, UNITS_RATE, 3}) {
        Records rec(6);
        Settings s;
        s.units = units;
        apply(rec, s);
        put_ramp(rec, 0, 0, ramp);
        EXPECT_EQ(run(rec), 0);

        // Rate data enter the fit as counts (value and error times their time).
        Ramp fitted = ramp;
        // The braces build a new Sample from the old values before x is assigned, so both products
        // use the stored time.
        if (units == UNITS_RATE)
            for (Sample &x : fitted) x = {x.sci * x.time, x.err * x.time, x.dq, x.time};
        const Expected e = fit_of(fitted, 4.0f);
        const float scale = units == UNITS_COUNTS ? e.lasttime : 1.0f;
        SCOPED_TRACE("units " + std::to_string(units));
        if (units == UNITS_COUNTS)
            expect_output(rec, 0, 0, e.slope * scale, e.sigma * scale, 0, e.ngood, e.lasttime);
        else
            expect_output(rec, 0, 0, e.slope, e.sigma, 0, e.ngood, e.lasttime);
    }
}

// The count is held between 0 and the number of samples less one: -3 forces nothing and 300 forces
// samples 1 to 5. The zeroth read is not among them.
TEST(Driver, ForcedRejectionOfTheFirstSamples)
{
    const Ramp ramp = noisy_ramp(6, 9.0f, 2.0f, 5);
    const struct {
        int16_t reject_first;
        int forced;  // samples 1..forced carry the forced-reject flag in the ramp
    } cases[] = {{0, 0}, {-3, 0}, {2, 2}, {5, 5}, {300, 5}};
    for (const auto &c : cases) {
        Records rec(6);
        Settings s;
        s.reject_first = c.reject_first;
        s.units = 0;
        apply(rec, s);
        put_ramp(rec, 0, 0, ramp);
        EXPECT_EQ(run(rec), 0);

        Ramp fitted = ramp;
        for (int m = 1; m <= c.forced; ++m) fitted[m].dq = FORCED_REJECT_FLAG;
        const Expected e = fit_of(fitted, 4.0f);
        SCOPED_TRACE("reject_first " + std::to_string(c.reject_first));
        // With 5 forced samples none is good, and the output flag word then gathers the stored
        // bits of the whole ramp; it is still 0, since the forced flag is not a stored one.
        expect_output(rec, 0, 0, e.slope, e.sigma, 0, e.ngood, e.lasttime);
        EXPECT_EQ(e.ngood, 5 - c.forced);
        // The forced-reject flag never reaches a plane.
        for (int16_t word : stored_dq(rec, 0, 0)) EXPECT_EQ(word & FORCED_REJECT_FLAG, 0);
    }
}

// Sample 1 holds the trigger. With zread_switch exactly 1, the trigger set there and no bits in
// the zeroth read beyond the pass bits, the output takes the zeroth read instead of a fit. Further
// bits beside the trigger do not prevent it.
TEST(Driver, ZerothReadSubstitution)
{
    const struct {
        const char *name;
        int16_t zread_switch, zeroth_dq, trigger_dq;
        bool substituted;
    } cases[] = {
        {"trigger, zeroth read with pass bits only", 1, 0x0810, ZREAD_TRIGGER_FLAG, true},
        {"trigger, clean zeroth read", 1, 0, ZREAD_TRIGGER_FLAG | 0x0001, true},
        {"zeroth read with another bit", 1, 0x0001, ZREAD_TRIGGER_FLAG, false},
        {"no trigger", 1, 0, 0x0001, false},
        {"switch 2", 2, 0, ZREAD_TRIGGER_FLAG, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Records rec(5);
        Settings s;
        s.samples = 5;
        s.zread_switch = c.zread_switch;
        s.zread_time = 0.1;  // not a float: must be narrowed
        s.units = UNITS_RATE;
        apply(rec, s);
        Ramp ramp = noisy_ramp(5, 5.0f, 1.0f, 6);
        ramp[0] = {123.5f, 4.25f, c.zeroth_dq, 0.75f};
        ramp[1].dq = c.trigger_dq;
        put_ramp(rec, 0, 0, ramp);
        const Records before = rec;
        EXPECT_EQ(run(rec), 0);
        if (c.substituted) {
            expect_output(rec, 0, 0, 123.5f, 4.25f, c.zeroth_dq, 1, static_cast<float>(0.1));
            EXPECT_EQ(rec.stack_bytes(), before.stack_bytes());
        } else {
            EXPECT_NE(rec.out().samp[0][0], 1);
        }
    }
}

TEST(Driver, ResultFlags)
{
    Records rec(5);
    Settings s;
    s.samples = 5;
    s.cols = 2;
    apply(rec, s);
    // Pixel (0,0) has good samples: only the pass-through bits survive.
    Ramp good = noisy_ramp(5, 5.0f, 1.0f, 7);
    // Bit 0x0040 makes sample 1 bad and is dropped from the output, while 0x0800 alone leaves
    // sample 3 good. So three of samples 1 to 4 are good.
    good[1].dq = 0x0040 | 0x0800;
    good[3].dq = 0x0800;
    put_ramp(rec, 0, 0, good);
    // Pixel (0,1) has none: every stored bit of every sample is reported.
    Ramp none = noisy_ramp(5, 5.0f, 1.0f, 8);
    // -32768 is bit 0x8000, written this way because 0x8000 does not fit an int16_t in a braced
    // list. Sample 0 adds its bit 0x0002 although it is not part of the fit. Together the words
    // give 0x9007.
    const int16_t words[5] = {0x0002, 0x0001, 0x0004, 0x1000, -32768};
    for (int m = 0; m < 5; ++m) none[m].dq = words[m];
    put_ramp(rec, 0, 1, none);

    EXPECT_EQ(run(rec), 0);
    EXPECT_EQ(rec.out().dq[0][0], 0x0800);
    EXPECT_EQ(rec.out().samp[0][0], 3);
    expect_output(rec, 0, 1, 0.0f, 0.0f, static_cast<int16_t>(0x0002 | 0x0001 | 0x0004 | 0x1000 | -32768), 0, 0.0f);
    EXPECT_EQ(stored_dq(rec, 0, 1), (std::vector<int16_t>(words, words + 5)));
}

TEST(Driver, ProcessedRectangleAndEveryOtherByte)
{
    Records rec(4);
    Settings s;
    s.samples = 4;
    s.rows = 10;
    s.cols = 20;
    // Zero asks for the default, so the call writes 4 into the info record and the byte check has
    // a change to accept there.
    s.threshold = 0.0f;
    apply(rec, s);
    // Every processed pixel gets a ramp with a jump, so its dq words change.
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 20; ++c) {
            Ramp ramp = noisy_ramp(4, 10.0f, 1.0f, 100 + r * 20 + c);
            ramp[2].sci += 500.0f;
            ramp[3].sci += 500.0f;
            put_ramp(rec, r, c, ramp);
        }
    rec.out().row_count = 3;  // the output group's counts play no part
    rec.out().col_count = 3;
    const Records before = rec;

    EXPECT_EQ(run(rec), 0);
    EXPECT_EQ(rec.info().reject_threshold, 4.0f);
    expect_only_owned_changes(before, rec, 10, 20);
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 20; ++c) ASSERT_EQ(rec.group(0).dq[r][c] & C, C) << r << "," << c;
}

// With no pixel to process, the settings are still reported and a zero threshold is still replaced
// by 4, so neither depends on a pixel being fitted. -0.0 counts as zero.
TEST(Driver, EmptyRectangleStillReportsAndWritesTheDefault)
{
    for (int16_t count : {0, -5}) {
        Records rec(3);
        Settings s;
        s.samples = 3;
        s.rows = count;
        s.threshold = -0.0f;
        apply(rec, s);
        const Records before = rec;
        EXPECT_EQ(run(rec), 0);
        EXPECT_EQ(rec.info().reject_threshold, 4.0f);
        EXPECT_EQ(messages(),
                  std::vector<testhost::Message>{
                      info_message(" CRIDCALC using 4 sigma rejection threshold;")});
        EXPECT_EQ(rec.stack_bytes(), before.stack_bytes());
        EXPECT_EQ(rec.out_bytes(), before.out_bytes());
    }
}

// The line for rejected samples appears for a positive reject_first, and the semicolon closes
// whichever line comes last. A negative threshold is reported as given. No rows are processed, so
// the ramps are left unset.
TEST(Driver, SettingsReport)
{
    const struct {
        float threshold;
        int16_t reject_first;
        std::vector<std::string> lines;
    } cases[] = {
        {0.0f, 2,
         {" CRIDCALC using 4 sigma rejection threshold",
          "          and rejecting first 2 samples for all pixels;"}},
        {3.5f, 0, {" CRIDCALC using 3.5 sigma rejection threshold;"}},
        {-2.0f, -1, {" CRIDCALC using -2 sigma rejection threshold;"}},
    };
    for (const auto &c : cases) {
        Records rec(3);
        Settings s;
        s.samples = 3;
        s.threshold = c.threshold;
        s.reject_first = c.reject_first;
        s.rows = 0;
        apply(rec, s);
        EXPECT_EQ(run(rec), 0);
        std::vector<testhost::Message> expected;
        for (const auto &line : c.lines) expected.push_back(info_message(line));
        EXPECT_EQ(messages(), expected);
        EXPECT_STREQ(library().MsgText, c.lines.back().c_str());
    }
}

// The first call stitches sample 5 and counts samples 6 and 7 as good, yet stores the flag on all
// three. The second call reads these stored flags, so running the step twice on one stack gives a
// different result.
TEST(Driver, SecondCallSeesTheFlagsOfTheFirst)
{
    Records rec(8);
    Settings s;
    s.samples = 8;
    apply(rec, s);
    Ramp ramp = noisy_ramp(8, 20.0f, 3.0f, 9);
    for (int m = 5; m < 8; ++m) ramp[m].sci += 30.0f;
    put_ramp(rec, 0, 0, ramp);
    EXPECT_EQ(run(rec), 0);
    const std::vector<int16_t> after_first = stored_dq(rec, 0, 0);
    EXPECT_EQ(after_first, (std::vector<int16_t>{0, 0, 0, 0, 0, C, C, C}));

    // Now samples 5 to 7 enter the ramp flagged: no sample after the jump is good.
    EXPECT_EQ(run(rec), 0);
    Ramp flagged = ramp;
    for (int m = 5; m < 8; ++m) flagged[m].dq = C;
    const Expected e = fit_of(flagged, 4.0f);
    expect_output(rec, 0, 0, e.slope * e.lasttime, e.sigma * e.lasttime, 0, 4, e.lasttime);
    EXPECT_EQ(e.lasttime, ramp[4].time);
    EXPECT_EQ(stored_dq(rec, 0, 0), after_first);
}

// The spread works on stored flags too, not just on jumps found by this fit: samples 1 to 4 come
// in clean and leave with the flag.
TEST(Driver, StoredJumpFlagRunsOnIntoLaterReads)
{
    Records rec(5);
    Settings s;
    s.samples = 5;
    apply(rec, s);
    Ramp ramp = noisy_ramp(5, 5.0f, 1.0f, 10);
    ramp[0].dq = C;  // even on the zeroth read
    put_ramp(rec, 0, 0, ramp);
    EXPECT_EQ(run(rec), 0);
    EXPECT_EQ(stored_dq(rec, 0, 0), (std::vector<int16_t>{C, C, C, C, C}));
}

// Both count checks come before anything is written. One sample is too few with zread_switch 1
// because the substitution test looks at sample 1.
TEST(Driver, RefusalsChangeNothing)
{
    const struct {
        const char *name;
        int16_t samples, zread_switch, rows, cols;
        int32_t status;
        std::string warning;
    } cases[] = {
        {"no samples", 0, 0, 5, 5, CRIDCALC_E_SAMPLE_COUNT,
         "CRIDCALC refused: sample_count 0 is too few (at least 1, and 2 with zread_switch 1); "
         "nothing was changed"},
        {"negative samples", -3, 0, 5, 5, CRIDCALC_E_SAMPLE_COUNT,
         "CRIDCALC refused: sample_count -3 is too few (at least 1, and 2 with zread_switch 1); "
         "nothing was changed"},
        {"one sample with the zeroth-read switch", 1, 1, 5, 5, CRIDCALC_E_SAMPLE_COUNT,
         "CRIDCALC refused: sample_count 1 is too few (at least 1, and 2 with zread_switch 1); "
         "nothing was changed"},
        {"257 rows", 2, 0, 257, 5, CRIDCALC_E_PIXEL_COUNT,
         "CRIDCALC refused: row_count 257 and col_count 5 exceed the 256 x 256 planes; nothing "
         "was changed"},
        {"32767 columns", 2, 0, 1, 32767, CRIDCALC_E_PIXEL_COUNT,
         "CRIDCALC refused: row_count 1 and col_count 32767 exceed the 256 x 256 planes; "
         "nothing was changed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Records rec(2);
        Settings s;
        s.samples = c.samples;
        s.zread_switch = c.zread_switch;
        s.rows = c.rows;
        s.cols = c.cols;
        // An accepted call would replace a zero threshold by 4, so a write made before the refusal
        // would show up in the info bytes.
        s.threshold = 0.0f;
        apply(rec, s);
        const Records before = rec;
        EXPECT_EQ(rec.call(), 1);
        EXPECT_EQ(*library().status, c.status);
        EXPECT_EQ(messages(),
                  std::vector<testhost::Message>{info_message(" *** WARNING: " + c.warning + "\n")});
        EXPECT_EQ(rec.info_bytes(), before.info_bytes());
        EXPECT_EQ(rec.stack_bytes(), before.stack_bytes());
        EXPECT_EQ(rec.out_bytes(), before.out_bytes());
    }
}

// The zeroth read alone gives no good sample, so slope, sigma, count and time are 0 and its stored
// bit 0x0010 is reported.
TEST(Driver, SingleSampleWithoutTheSwitchIsFittedToNothing)
{
    Records rec(1);
    Settings s;
    s.samples = 1;
    apply(rec, s);
    put_ramp(rec, 0, 0, {{5.0f, 1.0f, 0x0010, 2.0f}});
    EXPECT_EQ(run(rec), 0);
    expect_output(rec, 0, 0, 0.0f, 0.0f, 0x0010, 0, 0.0f);
}

// Even a sample lying on the line exceeds a negative threshold, so rejection must stop by some
// other rule. The threshold is kept as given, unlike a zero one.
TEST(Driver, NegativeThresholdEnds)
{
    Records rec(12);
    Settings s;
    s.samples = 12;
    s.threshold = -1.0f;
    s.rows = 4;
    s.cols = 4;
    apply(rec, s);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) put_ramp(rec, r, c, noisy_ramp(12, 3.0f, 2.0f, 40 + r * 4 + c));
    EXPECT_EQ(run(rec), 0);
    EXPECT_EQ(rec.info().reject_threshold, -1.0f);
}
