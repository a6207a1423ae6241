/*
 * Measures one fitting method against a simulated exposure whose true rates and injected events
 * are known. The reads are copied into flat planes, one call to the array interface fits them, and
 * the outputs are compared with the truth pixel by pixel. Pixels with a jump feed the detection
 * counts, while pixels free of events and earlier flags feed the pull and false detection figures.
 * The planes own the storage that the array descriptors point into, so they must not be resized
 * between describing them and the call.
 */
#include "method_scores.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cridcalc/arrays.h"

namespace {

// The simulated exposure as the array interface takes it, [read][row][col].
struct Planes {
    std::vector<float> sci, err, time, out_sci, out_err, out_time, var_poisson, var_rnoise;
    std::vector<int16_t> dq, sample_dq, out_dq, out_samp;
};

Planes planes_of(const cli::Exposure &e)
{
    Planes p;
    // Reads are appended whole, one after another, so pixel i of read m lies at m * pixels + i,
    // the index score_method uses.
    for (const cli::Read &r : e.reads) {
        p.sci.insert(p.sci.end(), r.sci.pixels.begin(), r.sci.pixels.end());
        p.err.insert(p.err.end(), r.err.pixels.begin(), r.err.pixels.end());
        p.time.insert(p.time.end(), r.time.pixels.begin(), r.time.pixels.end());
        p.dq.insert(p.dq.end(), r.dq.pixels.begin(), r.dq.pixels.end());
    }
    const size_t pixels = static_cast<size_t>(e.rows) * e.cols;
    p.sample_dq.resize(p.dq.size());
    p.out_sci.resize(pixels), p.out_err.resize(pixels), p.out_time.resize(pixels);
    p.var_poisson.resize(pixels), p.var_rnoise.resize(pixels);
    p.out_dq.resize(pixels), p.out_samp.resize(pixels);
    return p;
}

template <typename T>
cridcalc_array3 stack(std::vector<T> &v, const cli::Exposure &e)
{
    // Strides are in bytes, outermost first: a float stack of 4 rows by 5 columns gets 80, 20 and
    // 4.
    const ptrdiff_t s = sizeof(T);
    return {v.data(), {e.rows * e.cols * s, e.cols * s, s}};
}

template <typename T>
cridcalc_array2 plane(std::vector<T> &v, const cli::Exposure &e)
{
    const ptrdiff_t s = sizeof(T);
    return {v.data(), {e.cols * s, s}};
}

void run(const cli::Simulation &sim, int16_t method, const cli::Exposure &e, Planes &p)
{
    const cridcalc_shape shape{static_cast<int64_t>(e.reads.size()), e.rows, e.cols};
    const cridcalc_inputs in{stack(p.sci, e), stack(p.err, e), stack(p.dq, e), stack(p.time, e)};
    const cridcalc_outputs out{plane(p.out_sci, e),  plane(p.out_err, e),  plane(p.out_dq, e),
                               plane(p.out_samp, e), plane(p.out_time, e), stack(p.sample_dq, e)};
    cridcalc_extra_outputs extra = CRIDCALC_EXTRA_OUTPUTS_INIT;
    extra.var_poisson = plane(p.var_poisson, e);
    extra.var_rnoise = plane(p.var_rnoise, e);
    cridcalc_settings settings = cridcalc_default_settings();
    // The threshold is left at its default, so each method is scored with its own.
    settings.method = method;
    settings.read_noise = sim.read_noise;
    cridcalc_outcome outcome;
    if (cridcalc_fit_arrays_extra(&shape, &in, &settings, &out, &extra, 0, nullptr, nullptr, &outcome) != 0)
        throw std::runtime_error(outcome.text);
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values, so 1, 2, 3, 4 yields 3.
double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

}  // namespace

MethodScores score_method(const cli::Simulation &sim, int16_t method)
{
    const cli::SimulatedExposure simulated = cli::simulate(sim);
    const cli::Exposure &e = simulated.exposure;
    const cli::Truth &truth = simulated.truth;
    Planes p = planes_of(e);
    run(sim, method, e, p);
    const int n = sim.reads;
    const size_t pixels = static_cast<size_t>(e.rows) * e.cols;
    MethodScores s;
    std::vector<double> magnitudes;
    long beyond = 0, flagged = 0;
    for (int r = 0; r < e.rows; ++r)
        for (int c = 0; c < e.cols; ++c) {
            const size_t i = static_cast<size_t>(r) * e.cols + c;
            bool preflagged = false, marked = false;
            int first_jump = -1;
            for (int m = 0; m < n; ++m) {
                preflagged = preflagged || p.dq[m * pixels + i] != 0;
                // Keeps only the bits the fit added, so a flag from the input does not count as a
                // detection.
                const int16_t added = p.sample_dq[m * pixels + i] & ~p.dq[m * pixels + i];
                marked = marked || (added & (CR_FLAG | SPIKE_FLAG)) != 0;
                if (first_jump < 0 && (p.sample_dq[m * pixels + i] & CR_FLAG)) first_jump = m;
            }
            const int jump_read = truth.jump_read.at(r, c), spike_read = truth.spike_read.at(r, c);
            const double rate = truth.rate.at(r, c);
            if (jump_read != 0) {
                const int at = n - jump_read;  // the sample the jump starts at
                // Sigma of the difference of two neighbouring reads: read noise enters twice,
                // photon noise for one interval. With read noise 20, rate 10 and interval 10 it is
                // sqrt(800 + 100) = 30, so a jump of 300 counts as 10 sigma.
                const double noise = std::sqrt(2.0 * sim.read_noise * sim.read_noise + rate * sim.read_interval);
                const double sigmas = truth.jump_size.at(r, c) / noise;
                // Only the earliest jump flag counts: with the jump at sample 10, flags at 4 and
                // 10 are a miss.
                const bool found = first_jump == at;
                ++s.jumps;
                s.jumps_found += found;
                if (sigmas >= 10) ++s.strong_jumps, s.strong_found += found;
                if (sigmas >= 3 && sigmas <= 5) ++s.weak_jumps, s.weak_found += found;
            }
            // Jumps were tallied above, so a jump pixel counts there even if it also has a spike
            // or an input flag.
            if (jump_read != 0 || spike_read != 0 || preflagged) continue;
            ++s.clean;
            flagged += marked;
            const double t = p.out_time[i];
            // Written as negated comparisons so that NaN is skipped too. Such a pixel stays in the
            // clean count but adds no pull.
            if (!(t > 0) || !(p.out_err[i] > 0)) continue;
            // Dividing by the time turns both value and error into rates: 1050 in 100 s with error
            // 25 against a true rate of 10 gives 0.5 / 0.25 = 2.
            const double pull = (p.out_sci[i] / t - rate) / (p.out_err[i] / t);
            s.pulls.push_back(static_cast<float>(pull));
            magnitudes.push_back(std::fabs(pull));
            beyond += std::fabs(pull) > 3;
        }
    s.median_pull = median(magnitudes);
    s.beyond_3_sigma = s.clean ? static_cast<double>(beyond) / s.clean : 0;
    s.false_detections = s.clean ? static_cast<double>(flagged) / s.clean : 0;
    return s;
}
