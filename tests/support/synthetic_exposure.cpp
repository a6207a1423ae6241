/*
 * Builds a reproducible exposure from a plan and writes it into the caller's records. For each
 * pixel a ramp is made in time order, first the noisy signal with its jump and spike, then the
 * flags, hostile values and odd times laid over single samples. The ramp is then stored in reverse
 * order across the groups, converted to rates if the plan asks for them. One random generator
 * serves the whole exposure, so adding, removing or reordering a draw changes everything after it
 * for the same seed.
 */
#include "synthetic_exposure.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Copies the bytes, so the sign and payload of a NaN are specified exactly.
float bits_float(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

constexpr float kReadNoise = 12.0f;    // electrons
constexpr float kFirstTime = 1.5f;     // seconds, time of the zeroth read
constexpr float kReadInterval = 5.0f;  // seconds between reads

struct Sample {
    float sci, err, time;
    int16_t dq;
};

class PixelMaker {
public:
    // Keeps a reference to the plan, which must outlive the maker.
    PixelMaker(const ExposurePlan &plan) : plan_(plan), rng_(plan.seed) {}

    // The ramp of one pixel, sample 0 the zeroth read, in counts.
    void make(std::vector<Sample> &ramp)
    {
        const int n = plan_.samples;
        const float flux = uniform(2.0f, 60.0f);
        // Sample 0 never gets the event. With a single sample pick returns 1, which the loop below
        // does not reach, so the ramp stays without one.
        const int jump_at = chance(plan_.jump_fraction) ? pick(1, n - 1) : -1;
        const float jump = uniform(300.0f, 5000.0f);
        const int spike_at = chance(plan_.spike_fraction) ? pick(1, n - 1) : -1;
        const float spike = (chance(0.5) ? 1.0f : -1.0f) * uniform(400.0f, 3000.0f);
        for (int m = 0; m < n; ++m) {
            Sample &s = ramp[m];
            s.time = kFirstTime + kReadInterval * static_cast<float>(m);
            const float expected = flux * s.time;
            s.err = std::sqrt(expected + kReadNoise * kReadNoise);
            // Noise is drawn afresh around the expected level, not accumulated. At flux 10, sample
            // 2 is at 11.5 s with 115 expected and an error of sqrt(115 + 144), about 16.1.
            s.sci = expected + s.err * normal_(rng_);
            // A jump lifts every sample from its start onwards, a spike just one.
            if (jump_at >= 0 && m >= jump_at) s.sci += jump;
            if (m == spike_at) s.sci += spike;
            s.dq = 0;
        }
        // Has to follow the loop, which clears dq; perturb only adds bits to it.
        if (chance(plan_.trigger_fraction) && n >= 2) ramp[1].dq |= ZREAD_TRIGGER_FLAG;
        for (int m = 0; m < n; ++m) perturb(ramp[m]);
    }

private:
    // A fraction of 0 takes no random number, so turning one on shifts the draws that follow.
    bool chance(double p) { return p > 0.0 && unit_(rng_) < p; }
    float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(unit_(rng_)); }
    // The distribution requires lo <= hi, hence the separate answer for an empty range.
    int pick(int lo, int hi) { return lo > hi ? lo : std::uniform_int_distribution<int>(lo, hi)(rng_); }

    void perturb(Sample &s)
    {
        static const int16_t kStoredBits[] = {0x0001, 0x0010, 0x0800, 0x0810, ZREAD_TRIGGER_FLAG,
                                              SPIKE_FLAG, CR_FLAG, 0x0004, int16_t(0x8000)};
        // The range 0 to 8 must match the nine entries of the table.
        if (chance(plan_.flagged_fraction)) s.dq |= kStoredBits[pick(0, 8)];
        if (chance(plan_.hostile_fraction)) hostile(s);
        if (chance(plan_.time_noise_fraction)) {
            // The third choice repeats the regular time of the sample before: sample 3 moves from
            // 16.5 to 11.5. The second leaves the time as it is.
            const float times[] = {0.0f, s.time, s.time - kReadInterval, s.time * 0.5f, -s.time};
            s.time = times[pick(0, 4)];
        }
    }

    void hostile(Sample &s)
    {
        const float inf = std::numeric_limits<float>::infinity();
        // NaNs of either sign and with a payload: computed NaN results are
        // written as one NaN whatever the operands carried.
        static const uint32_t kNaNBits[] = {0x7fc00000u, 0xffc00000u, 0x7fc12345u};
        // Drawn before the switch, whichever case is then chosen.
        const float nan = bits_float(kNaNBits[pick(0, 2)]);
        switch (pick(0, 7)) {
        case 0: s.sci = nan; break;
        case 1: s.err = nan; break;
        case 2: s.err = 0.0f; break;
        case 3: s.err = plan_.negative_errors ? -s.err : 0.0f; break;
        case 4: s.sci = chance(0.5) ? inf : -inf; break;
        case 5: s.err = 1e-30f; break;  // its square underflows to 0
        case 6: s.sci = -0.0f; s.err = 0.0f; break;
        default: s.err = inf; break;
        }
    }

    const ExposurePlan &plan_;
    std::mt19937 rng_;
    std::normal_distribution<float> normal_;
    std::uniform_real_distribution<double> unit_;
};

}  // namespace

void fill_exposure(const ExposurePlan &plan, ExposureInfo &info, GroupStack *stack)
{
    info.sample_count = static_cast<int16_t>(plan.samples);
    info.readout_mode = MULTI_SAMPLE_MODE;
    info.zread_time = plan.zread_time;
    info.data_units = plan.data_units;
    info.reject_threshold = plan.threshold;
    info.reject_first = plan.reject_first;
    info.zread_switch = plan.zread_switch;

    const int n = plan.samples;
    stack_group(stack, 0)->row_count = static_cast<int16_t>(plan.rows);
    stack_group(stack, 0)->col_count = static_cast<int16_t>(plan.cols);
    PixelMaker maker(plan);
    std::vector<Sample> ramp(n);
    for (int r = 0; r < plan.rows; ++r) {
        for (int c = 0; c < plan.cols; ++c) {
            maker.make(ramp);
            for (int m = 0; m < n; ++m) {
                // Group 0 holds the last read and the zeroth read comes last: of 26 samples,
                // sample 0 goes to group 25.
                ImageGroup *group = stack_group(stack, n - 1 - m);
                const Sample &s = ramp[m];
                // The divisor is the stored time, after any perturbing, so a negated time flips
                // the signs of value and error. At time 0 the counts are stored undivided.
                const bool rate = plan.data_units == UNITS_RATE && s.time != 0.0f;
                group->sci[r][c] = rate ? s.sci / s.time : s.sci;
                group->err[r][c] = rate ? s.err / s.time : s.err;
                group->dq[r][c] = s.dq;
                group->time[r][c] = s.time;
            }
        }
    }
}
