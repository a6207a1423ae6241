/*
 * Builds synthetic exposures by drawing one pixel at a time from a seeded generator. For a pixel,
 * draw_events picks the true rate and an optional jump and spike, draw_ramp turns these into noisy
 * samples, and store_pixel and store_truth write them to the reads and the truth planes. One
 * generator runs through all pixels, so the order and number of draws decide what later pixels
 * get. simulate fills a whole exposure in memory as a single strip, while write_simulation passes
 * the same fill_rows to the file writer as a callback.
 */
#include "simulate.h"

#include <cmath>
#include <vector>

#include "exposure_file.h"

namespace cli {
namespace {

// splitmix64: small, fast, and the same numbers on every platform, unlike
// the standard library's distributions.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53.
    // The result lies in [0, 1) and cannot round up to 1, which integer() needs to stay within its
    // upper bound.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // Both ends are included: integer(1, 6) with a draw of 0.99 gives 1 + int(5.94) = 6.
    int integer(int low, int high) { return low + static_cast<int>(uniform() * (high - low + 1)); }
    bool chance(double p) { return uniform() < p; }
    double normal()
    {
        // Box-Muller transform. Taking 1 - uniform() keeps 0 away from the logarithm.
        const double u = 1.0 - uniform();  // in (0, 1]
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * uniform());
    }
    // Normal approximation of a Poisson count of mean mu, rounded to whole counts.
    double poisson_like(double mu)
    {
        // Returns without drawing, so a mean of zero leaves the generator where it was.
        if (mu <= 0.0) return 0.0;
        return std::fmax(0.0, std::round(mu + std::sqrt(mu) * normal()));
    }

private:
    uint64_t state_;
};

// One pixel's ramp, sample m the zeroth read at m = 0.
struct Ramp {
    std::vector<double> value, err;
    std::vector<int16_t> dq;
};

struct PixelTruth {
    double rate;
    int jump_sample = 0, spike_sample = 0;  // 0: none (sample 0 never gets one)
    double jump = 0, spike = 0;
};

PixelTruth draw_events(const Simulation &sim, Random &rng)
{
    PixelTruth t;
    t.rate = rng.uniform(sim.rate_min, sim.rate_max);
    const int last = sim.reads - 1;
    if (last >= 1 && rng.chance(sim.jump_fraction)) {
        t.jump_sample = rng.integer(1, last);
        t.jump = sim.read_noise * rng.uniform(sim.event_min, sim.event_max);
    }
    // Needs two candidate samples. With sample 1 alone and a jump on it, the loop below could not
    // end.
    if (last >= 2 && rng.chance(sim.spike_fraction)) {
        do t.spike_sample = rng.integer(1, last);
        while (t.spike_sample == t.jump_sample);
        t.spike = sim.read_noise * rng.uniform(sim.event_min, sim.event_max) * (rng.chance(0.5) ? 1 : -1);
    }
    return t;
}

Ramp draw_ramp(const Simulation &sim, const PixelTruth &truth, Random &rng)
{
    Ramp ramp{std::vector<double>(sim.reads), std::vector<double>(sim.reads), std::vector<int16_t>(sim.reads)};
    double accumulated = 0.0, previous_time = 0.0;
    for (int m = 0; m < sim.reads; ++m) {
        const double t = sample_time(sim, m);
        // Adds the counts since the previous sample. The first step starts at time 0, so at 5
        // counts per second and a 10 s interval the zeroth read already has mean 50.
        accumulated += rng.poisson_like(truth.rate * (t - previous_time));
        previous_time = t;
        double v = accumulated + sim.read_noise * rng.normal();
        if (truth.jump_sample && m >= truth.jump_sample) v += truth.jump;
        // Needs no test for 0: without a spike this matches sample 0 and adds 0.
        if (m == truth.spike_sample) v += truth.spike;
        ramp.value[m] = v;
        // What a pipeline would assign: read noise and the shot noise of the measured signal.
        ramp.err[m] = std::sqrt(double(sim.read_noise) * sim.read_noise + std::fmax(v, 0.0));
        ramp.dq[m] = rng.chance(sim.flag_fraction) ? PREFLAG_BIT : 0;
    }
    return ramp;
}

// The EXTVER of sample m's read in a file (1 the last read); 0 for none.
int16_t read_number(const Simulation &sim, int m) { return m ? static_cast<int16_t>(sim.reads - m) : 0; }

void store_pixel(const Simulation &sim, int r, int c, const Ramp &ramp, Exposure &out)
{
    for (int m = 0; m < sim.reads; ++m) {
        Read &read = out.reads[m];
        const float t = sample_time(sim, m);
        // Rate units divide value and error by the time since the start: 500 counts at 50 s become
        // 10 per second.
        const double scale = sim.units == Units::rate ? t : 1.0;
        read.sci.at(r, c) = static_cast<float>(ramp.value[m] / scale);
        read.err.at(r, c) = static_cast<float>(ramp.err[m] / scale);
        read.dq.at(r, c) = ramp.dq[m];
        read.time.at(r, c) = t;
    }
}

void store_truth(const Simulation &sim, int r, int c, const PixelTruth &t, Truth &truth)
{
    truth.rate.at(r, c) = static_cast<float>(t.rate);
    // Converts the sample index to the file's numbering: of 16 reads, sample 3 is stored as 13.
    truth.jump_read.at(r, c) = read_number(sim, t.jump_sample);
    truth.jump_size.at(r, c) = static_cast<float>(t.jump);
    truth.spike_read.at(r, c) = read_number(sim, t.spike_sample);
    truth.spike_size.at(r, c) = static_cast<float>(t.spike);
}

// The pixels of the strip's rows, row after row: strip by strip the
// random numbers come in the same order as for the whole exposure.
void fill_rows(const Simulation &sim, Random &rng, Exposure &strip, Truth &truth)
{
    for (int r = 0; r < strip.rows; ++r)
        for (int c = 0; c < strip.cols; ++c) {
            const PixelTruth t = draw_events(sim, rng);
            store_pixel(sim, r, c, draw_ramp(sim, t, rng), strip);
            store_truth(sim, r, c, t, truth);
        }
}

Settings header_settings(const Simulation &sim)
{
    Settings s;
    s.units = sim.units;
    s.threshold = sim.threshold;
    return s;
}

}  // namespace

SimulatedExposure simulate(const Simulation &sim)
{
    const int rows = sim.rows, cols = sim.cols;
    SimulatedExposure out;
    Exposure &e = out.exposure;
    e.rows = rows;
    e.cols = cols;
    e.settings = header_settings(sim);
    // Sized before fill_rows, which writes by index and does not grow the planes.
    e.reads.assign(sim.reads, Read{Plane<float>(rows, cols), Plane<float>(rows, cols), Plane<float>(rows, cols),
                                   Plane<int16_t>(rows, cols)});
    out.truth = Truth{Plane<float>(rows, cols), Plane<int16_t>(rows, cols), Plane<float>(rows, cols),
                      Plane<int16_t>(rows, cols), Plane<float>(rows, cols)};
    Random rng(sim.seed);
    fill_rows(sim, rng, e, out.truth);
    return out;
}

void write_simulation(const Simulation &sim, const std::string &path, bool overwrite)
{
    // Lives outside the callback, which captures it by reference. A generator made anew for a
    // strip would repeat the first strip's pixels.
    Random rng(sim.seed);
    write_exposure_file(path, overwrite, header_settings(sim), sim.rows, sim.cols, sim.reads,
                        [&](int, Exposure &strip, Truth &truth) { fill_rows(sim, rng, strip, truth); });
}

}  // namespace cli
