// An exposure as the tool holds it: the settings and, per read, the four
// planes of the processed rectangle, plus the bridge to the library's
// records and entry point.
#ifndef CRIDCALC_CLI_EXPOSURE_H
#define CRIDCALC_CLI_EXPOSURE_H

#include <cstdint>
#include <string>
#include <vector>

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
    std::vector<Read> reads;  // reads[g] is stack group g: reads[0] the last read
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

// Builds the three records from the exposure, calls do_cridcalc and copies
// the results and the reads' updated dq planes back. Throws std::bad_alloc
// when the records cannot be allocated.
RunOutcome run_step(Exposure &exposure);

// Whether the host's IDL_Message prints the library's messages; off while
// the tool replays single pixels for its own purposes.
extern bool library_messages_shown;

int16_t readout_code(Readout readout);
int16_t units_code(Units units);
std::string readout_name(Readout readout);
std::string units_name(Units units);

}  // namespace cli

#endif
