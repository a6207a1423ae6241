// Synthetic exposures: ramps of known rate with read noise, Poisson-like
// accumulation, cosmic-ray jumps, single-sample spikes and a few samples
// flagged beforehand, with the truth kept for scoring.
#ifndef CRIDCALC_CLI_SIMULATE_H
#define CRIDCALC_CLI_SIMULATE_H

#include <cstdint>
#include <string>

#include "exposure.h"

namespace cli {

// What a simulation injected, stored beside the reads so that a run can be
// scored. Reads are named by their EXTVER (1 the last read); 0 means none.
struct Truth {
    Plane<float> rate;         // TRUERATE: counts per second
    Plane<int16_t> jump_read;  // JUMPREAD
    Plane<float> jump_size;    // JUMPSIZE: counts added from that read on
    Plane<int16_t> spike_read; // SPIKREAD
    Plane<float> spike_size;   // SPIKSIZE: counts added to that read only, signed
};

struct Simulation {
    int reads = 16;  // the zeroth read included
    int rows = PLANE_ROWS, cols = PLANE_COLS;
    uint64_t seed = 1;
    Units units = Units::counts;
    double jump_fraction = 0.02;   // pixels with one jump
    double spike_fraction = 0.01;  // pixels with one spike
    double flag_fraction = 0.001;  // samples flagged beforehand
    float read_noise = 20.0f;      // counts, per read
    float read_interval = 10.0f;   // seconds between reads; the zeroth read is at one interval
    float rate_min = 0.5f, rate_max = 10.0f;  // counts per second, uniform
    float event_min = 3.0f, event_max = 60.0f; // jump and spike sizes, in units of the read noise
    float threshold = 0.0f;        // written to the header; 0 selects the library's default
};

// The bit that marks a sample flagged beforehand.
inline constexpr int16_t PREFLAG_BIT = 0x0004;

struct SimulatedExposure {
    Exposure exposure;
    Truth truth;
};

// The exposure in memory (the benchmark and the methods' scores use it).
SimulatedExposure simulate(const Simulation &sim);

// Writes the same exposure as simulate(sim) with its truth to path, strip
// by strip, so that large sizes need little memory.
void write_simulation(const Simulation &sim, const std::string &path, bool overwrite);

// Time of sample m (m = 0 the zeroth read).
inline float sample_time(const Simulation &sim, int m) { return sim.read_interval * static_cast<float>(m + 1); }

}  // namespace cli

#endif
