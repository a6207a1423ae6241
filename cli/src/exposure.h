// An exposure as the tool holds it in memory: the settings and, per read,
// the four planes; the settings as the array interface takes them.
#ifndef CRIDCALC_CLI_EXPOSURE_H
#define CRIDCALC_CLI_EXPOSURE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cridcalc/arrays.h"
#include "cridcalc/records.h"

namespace cli {

// Readout modes and data units as the file names them.
enum class Readout { multi, single };
enum class Units { counts, rate };

struct Settings {
    Readout readout = Readout::multi;
    Units units = Units::counts;
    float threshold = 0.0f;  // 0 selects the library's default
    int reject_first = 0;
    bool zread_switch = false;
    double zread_time = 0.0;
    int16_t method = CRIDCALC_METHOD_EXACT;  // or CRIDCALC_METHOD_OPTIMAL, with its noise model:
    float read_noise = 0.0f;                 // counts per read; 0: each pixel's err of its zeroth read
    float gain = 1.0f;                       // electrons per count
};

// A rows x cols image, row after row, the column index the fast one.
template <typename T>
struct Plane {
    int rows = 0, cols = 0;
    std::vector<T> pixels;

    Plane() = default;
    Plane(int r, int c, T fill = T()) : rows(r), cols(c), pixels(static_cast<size_t>(r) * c, fill) {}
    T &at(int r, int c) { return pixels[static_cast<size_t>(r) * cols + c]; }
    const T &at(int r, int c) const { return pixels[static_cast<size_t>(r) * cols + c]; }
};

// One read of the detector (stack group g).
struct Read {
    Plane<float> sci, err, time;
    Plane<int16_t> dq;
};

struct Exposure {
    Settings settings;
    int rows = 0, cols = 0;
    std::vector<Read> reads;  // in time order: reads[0] the zeroth read
};

// The output group's planes.
struct Results {
    Plane<float> sci, err, time;
    Plane<int16_t> dq, samp;
};

struct RunOutcome {
    int32_t result = 0;           // do_cridcalc's result
    float threshold_used = 0.0f;  // the record's threshold after the call
    bool step_performed = true;
    double seconds = 0.0;  // wall time of the do_cridcalc call
    Results results;
};

// Receives each message of the library: its text and whether it is a warning.
using MessageSink = std::function<void(const char *text, bool warning)>;

// Prints a library message to standard error on a line of its own.
void print_message(const char *text, bool warning);

// A message callback of the array interface that hands each message to the
// MessageSink at `sink` (none when the sink is empty).
void relay_message(const char *text, int warning, void *sink);

// The array interface's settings for these.
cridcalc_settings array_settings(const Settings &settings);

int16_t readout_code(Readout readout);
int16_t units_code(Units units);
std::string readout_name(Readout readout);

}  // namespace cli

#endif
