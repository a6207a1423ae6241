#include "exposure.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace cli {
namespace {

// A plane of the exposure as the array interface sees it.
template <typename T>
cridcalc_array2 view(Plane<T> &plane)
{
    return {plane.pixels.data(), {static_cast<ptrdiff_t>(plane.cols * sizeof(T)), static_cast<ptrdiff_t>(sizeof(T))}};
}

// One plane of every read as a 3-D array in time order. Planes of different
// reads are separate vectors, so their distance is no fixed stride: the
// reads are gathered into one block first.
template <typename T>
struct Stack {
    std::vector<T> values;
    cridcalc_array3 array;

    Stack(std::vector<Read> &reads, Plane<T> Read::*plane, int rows, int cols)
        : values(reads.size() * static_cast<size_t>(rows) * cols)
    {
        const size_t n = static_cast<size_t>(rows) * cols;
        for (size_t k = 0; k < reads.size(); ++k) {
            const auto &pixels = (reads[k].*plane).pixels;
            std::copy(pixels.begin(), pixels.end(), values.begin() + k * n);
        }
        array = {values.data(),
                 {static_cast<ptrdiff_t>(n * sizeof(T)), static_cast<ptrdiff_t>(cols * sizeof(T)),
                  static_cast<ptrdiff_t>(sizeof(T))}};
    }
    void copy_back(std::vector<Read> &reads, Plane<T> Read::*plane) const
    {
        const size_t n = values.size() / reads.size();
        for (size_t k = 0; k < reads.size(); ++k)
            std::copy(values.begin() + k * n, values.begin() + (k + 1) * n,
                      (reads[k].*plane).pixels.begin());
    }
};

}  // namespace

void relay_message(const char *text, int warning, void *sink)
{
    const MessageSink &messages = *static_cast<const MessageSink *>(sink);
    if (messages) messages(text, warning != 0);
}

void print_message(const char *text, bool /*warning*/)
{
    const size_t len = std::strlen(text);
    std::fputs(text, stderr);
    if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stderr);
}

cridcalc_settings array_settings(const Settings &s)
{
    cridcalc_settings a = cridcalc_default_settings();
    a.readout_mode = readout_code(s.readout);
    a.data_units = units_code(s.units);
    a.reject_threshold = s.threshold;
    a.reject_first = static_cast<int16_t>(s.reject_first);
    a.zread_switch = s.zread_switch ? 1 : 0;
    a.zread_time = s.zread_time;
    a.method = s.method;
    a.read_noise = s.read_noise;
    a.gain = s.gain;
    return a;
}

RunOutcome run_step(Exposure &exposure, const MessageSink &messages)
{
    const int rows = exposure.rows, cols = exposure.cols;
    Stack<float> sci(exposure.reads, &Read::sci, rows, cols), err(exposure.reads, &Read::err, rows, cols),
        time(exposure.reads, &Read::time, rows, cols);
    Stack<int16_t> dq(exposure.reads, &Read::dq, rows, cols);
    RunOutcome outcome;
    Results &r = outcome.results;
    r = Results{Plane<float>(rows, cols), Plane<float>(rows, cols), Plane<float>(rows, cols),
                Plane<int16_t>(rows, cols), Plane<int16_t>(rows, cols)};
    const cridcalc_shape shape{static_cast<int64_t>(exposure.reads.size()), rows, cols};
    const cridcalc_inputs in{sci.array, err.array, dq.array, time.array};
    const cridcalc_outputs out{view(r.sci), view(r.err), view(r.dq), view(r.samp), view(r.time), dq.array};
    const cridcalc_settings settings = array_settings(exposure.settings);
    cridcalc_outcome result;
    const auto start = std::chrono::steady_clock::now();
    cridcalc_fit_arrays(&shape, &in, &settings, &out, relay_message, const_cast<MessageSink *>(&messages), &result);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.status != CRIDCALC_ARRAYS_OK) throw std::runtime_error(result.text);
    outcome.threshold_used = result.threshold_used;
    outcome.step_performed = result.step_performed != 0;
    dq.copy_back(exposure.reads, &Read::dq);
    return outcome;
}

int16_t readout_code(Readout readout) { return readout == Readout::multi ? MULTI_SAMPLE_MODE : 1; }
int16_t units_code(Units units) { return units == Units::counts ? UNITS_COUNTS : UNITS_RATE; }
std::string readout_name(Readout readout) { return readout == Readout::multi ? "MULTI" : "SINGLE"; }
std::string units_name(Units units) { return units == Units::counts ? "COUNTS" : "RATE"; }

}  // namespace cli
