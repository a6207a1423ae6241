// Inputs outside the valid range, end to end through do_cridcalc, with each
// record ending at an inaccessible page: every call ends, returns 0 or 1 and
// gives the documented outcome.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "guarded_block.h"
#include "test_host.h"

using testhost::library;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The three records in guarded memory, filled with a byte pattern, with a
// multi-sample exposure of `groups` groups and a rows x cols rectangle.
class GuardedExposure {
public:
    GuardedExposure(int groups, int rows, int cols)
        : groups_(groups),
          info_(sizeof(ExposureInfo)),
          stack_(group_stack_size(groups > 0 ? groups : 0)),
          out_(sizeof(ImageGroup))
    {
        for (const robust::GuardedBlock *b : {&info_, &stack_, &out_}) {
            if (!b->ok()) throw std::runtime_error("cannot map guarded records");
            std::memset(b->data(), 0x5a, b->size());
        }
        info().sample_count = static_cast<int16_t>(groups);
        info().readout_mode = MULTI_SAMPLE_MODE;
        info().data_units = 0;
        info().reject_threshold = 4.0f;
        info().reject_first = 0;
        info().zread_switch = 0;
        if (groups > 0) {
            group(0).row_count = static_cast<int16_t>(rows);
            group(0).col_count = static_cast<int16_t>(cols);
        }
    }

    ExposureInfo &info() { return *reinterpret_cast<ExposureInfo *>(info_.data()); }
    ImageGroup &group(int g) { return *stack_group(stack(), g); }
    ImageGroup &out() { return *reinterpret_cast<ImageGroup *>(out_.data()); }
    GroupStack *stack() { return reinterpret_cast<GroupStack *>(stack_.data()); }

    // Pixel (0, 0): sample m, stored in group n - 1 - m, with flag word 0.
    void set_ramp(const std::vector<float> &sci, const std::vector<float> &err,
                  const std::vector<float> &time)
    {
        for (int m = 0; m < groups_; ++m) {
            ImageGroup &g = group(groups_ - 1 - m);
            g.sci[0][0] = sci[m];
            g.err[0][0] = err[m];
            g.time[0][0] = time[m];
            g.dq[0][0] = 0;
        }
    }
    int16_t input_dq(int m) { return group(groups_ - 1 - m).dq[0][0]; }

    std::vector<unsigned char> bytes() const
    {
        std::vector<unsigned char> all;
        for (const robust::GuardedBlock *b : {&info_, &stack_, &out_})
            all.insert(all.end(), b->data(), b->end());
        return all;
    }

    int32_t call()
    {
        testhost::messages().clear();
        void *argv[3] = {info_.data(), stack_.data(), out_.data()};
        return library().do_cridcalc(3, argv);
    }

private:
    int groups_;
    robust::GuardedBlock info_, stack_, out_;
};

std::vector<float> line(int n, float start, float step)
{
    std::vector<float> v(n);
    for (int m = 0; m < n; ++m) v[m] = start + step * static_cast<float>(m);
    return v;
}

}  // namespace

// Counts the stack cannot serve are refused before the stack is read: with
// no group at all, any look at group 0 would fault.
TEST(HostileInput, UnservableCountsAreRefusedUntouched)
{
    const struct {
        int groups, sample_count, zread_switch, rows, cols;
        int32_t status;
    } cases[] = {
        {0, 0, 0, 0, 0, CRIDCALC_E_SAMPLE_COUNT},      {0, -1, 0, 0, 0, CRIDCALC_E_SAMPLE_COUNT},
        {0, -32768, 1, 0, 0, CRIDCALC_E_SAMPLE_COUNT}, {1, 1, 1, 4, 4, CRIDCALC_E_SAMPLE_COUNT},
        {2, 2, 0, 257, 1, CRIDCALC_E_PIXEL_COUNT},     {2, 2, 0, -5, 32767, CRIDCALC_E_PIXEL_COUNT},
    };
    for (const auto &c : cases) {
        GuardedExposure ex(c.groups, c.rows, c.cols);
        ex.info().sample_count = static_cast<int16_t>(c.sample_count);
        ex.info().zread_switch = static_cast<int16_t>(c.zread_switch);
        ex.info().reject_threshold = 0.0f;
        const std::vector<unsigned char> before = ex.bytes();
        EXPECT_EQ(ex.call(), 1) << "sample_count " << c.sample_count << ", rows " << c.rows;
        EXPECT_EQ(*library().status, c.status);
        EXPECT_EQ(testhost::messages().size(), 1u);
        EXPECT_TRUE(ex.bytes() == before) << "sample_count " << c.sample_count;
    }
}

// A single sample without the zeroth-read test, and rectangles with a
// negative count, complete: the first fits nothing, the others touch nothing.
TEST(HostileInput, SmallestServableCountsComplete)
{
    GuardedExposure single(1, 1, 1);
    single.set_ramp({3.0f}, {1.0f}, {1.0f});
    EXPECT_EQ(single.call(), 0);
    EXPECT_EQ(single.out().samp[0][0], 0);
    EXPECT_EQ(single.out().sci[0][0], 0.0f);

    for (const auto &counts : {std::pair<int, int>{-1, 5}, {5, -32768}, {0, 256}}) {
        GuardedExposure ex(3, counts.first, counts.second);
        const std::vector<unsigned char> before = ex.bytes();
        EXPECT_EQ(ex.call(), 0);
        EXPECT_EQ(*library().status, 0);
        EXPECT_TRUE(ex.bytes() == before) << counts.first << " x " << counts.second;
    }
}

// NaN and +Inf thresholds reject nothing; negative ones reject eagerly, but
// each pixel's fit still ends. The ramp holds a spike (sample 3) and a
// jump (from sample 6 on).
TEST(HostileInput, ThresholdsOutsideTheValidRange)
{
    const std::vector<float> sci = {0, 10, 20, 90, 40, 50, 160, 170, 180};
    const int n = static_cast<int>(sci.size());
    const struct {
        float threshold;
        bool rejects;
    } cases[] = {{kNaN, false}, {-kNaN, false}, {kInf, false}, {-1.0f, true}, {-kInf, true}};
    for (const auto &c : cases) {
        GuardedExposure ex(n, 1, 1);
        ex.set_ramp(sci, std::vector<float>(n, 1.0f), line(n, 0.0f, 1.0f));
        ex.info().reject_threshold = c.threshold;
        EXPECT_EQ(ex.call(), 0) << c.threshold;
        EXPECT_EQ(*library().status, 0);
        int rejected = 0;
        for (int m = 1; m < n; ++m) rejected += ex.input_dq(m) != 0;
        if (c.rejects) {
            EXPECT_GT(rejected, 0) << c.threshold;
        } else {
            EXPECT_EQ(rejected, 0) << c.threshold;
            EXPECT_EQ(ex.out().samp[0][0], n - 1) << c.threshold;
        }
    }
}

// Negative uncertainties weigh like their magnitudes: a ramp without
// outliers gets the same slope and sigma as with positive ones.
TEST(HostileInput, NegativeUncertaintiesWeighLikeTheirMagnitudes)
{
    const int n = 7;
    const std::vector<float> sci = {0, 4, 9, 11, 17, 19, 24};
    float slope[2], sigma[2];
    for (int sign = 0; sign < 2; ++sign) {
        GuardedExposure ex(n, 1, 1);
        ex.set_ramp(sci, std::vector<float>(n, sign ? -2.0f : 2.0f), line(n, 0.0f, 1.0f));
        EXPECT_EQ(ex.call(), 0);
        EXPECT_EQ(ex.out().samp[0][0], n - 1);
        slope[sign] = ex.out().sci[0][0];
        sigma[sign] = ex.out().err[0][0];
    }
    EXPECT_EQ(slope[1], slope[0]);
    EXPECT_EQ(sigma[1], sigma[0]);
}

// NaN samples and uncertainties whose square underflows to 0 (infinite
// weights) give NaN results; nothing is rejected and the call ends.
TEST(HostileInput, NanRampsAndZeroWeightsGiveNan)
{
    const int n = 6;
    const struct {
        const char *name;
        std::vector<float> sci, err, time;
    } cases[] = {
        {"all NaN", std::vector<float>(n, kNaN), std::vector<float>(n, kNaN),
         std::vector<float>(n, kNaN)},
        {"tiny uncertainties", line(n, 0.0f, 3.0f), std::vector<float>(n, 1e-30f),
         line(n, 0.0f, 1.0f)},
    };
    for (const auto &c : cases) {
        GuardedExposure ex(n, 1, 1);
        ex.set_ramp(c.sci, c.err, c.time);
        EXPECT_EQ(ex.call(), 0) << c.name;
        EXPECT_TRUE(std::isnan(ex.out().sci[0][0])) << c.name;
        EXPECT_TRUE(std::isnan(ex.out().err[0][0])) << c.name;
        EXPECT_EQ(ex.out().samp[0][0], n - 1) << c.name;
        EXPECT_EQ(ex.out().dq[0][0], 0) << c.name;
        for (int m = 0; m < n; ++m) EXPECT_EQ(ex.input_dq(m), 0) << c.name << " sample " << m;
    }
}

// Times are fitted as given: a ramp whose times run backwards has a
// negative slope, and its last good time is the earliest one.
TEST(HostileInput, BackwardTimesAreFittedAsGiven)
{
    const int n = 9;
    GuardedExposure ex(n, 1, 1);
    ex.set_ramp(line(n, 0.0f, 5.0f), std::vector<float>(n, 1.0f), line(n, 0.0f, -1.0f));
    EXPECT_EQ(ex.call(), 0);
    EXPECT_EQ(ex.out().sci[0][0], -5.0f);
    EXPECT_EQ(ex.out().time[0][0], -8.0f);
    EXPECT_EQ(ex.out().samp[0][0], n - 1);
}

// A zeroth-read time beyond the float range is narrowed to infinity.
TEST(HostileInput, HugeZerothReadTimeBecomesInfinite)
{
    for (double t : {1e300, -1e300}) {
        GuardedExposure ex(2, 1, 1);
        ex.set_ramp({7.0f, 8.0f}, {1.0f, 1.0f}, {0.0f, 1.0f});
        ex.group(0).dq[0][0] = ZREAD_TRIGGER_FLAG;
        ex.info().zread_switch = 1;
        ex.info().zread_time = t;
        EXPECT_EQ(ex.call(), 0);
        EXPECT_EQ(ex.out().time[0][0], t > 0 ? kInf : -kInf);
        EXPECT_EQ(ex.out().sci[0][0], 7.0f);
        EXPECT_EQ(ex.out().samp[0][0], 1);
    }
}
