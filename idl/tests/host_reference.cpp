// Writes a multi-sample exposure and the results that the C++ test host
// gets for it, for the GDL test that runs the same exposure through the
// IDL-language routines and compares bit for bit. Also writes the record
// offsets as this compiler lays them out, for the GDL layout check.
//
//   host_reference DIR  writes DIR/layout.bin, DIR/exposure.bin, DIR/expected.bin
//
// All files are in the machine's byte order; planes are row after row,
// which reads in IDL as arr[col, row, group].
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

// The exposure: a sub-rectangle, not square, so that a swap of rows and
// columns shows; settings that all differ from a zero field.
constexpr int32_t kCols = 53, kRows = 37, kSamples = 7;
constexpr int16_t kReadoutMode = MULTI_SAMPLE_MODE, kDataUnits = UNITS_COUNTS;
constexpr int16_t kRejectFirst = 1, kZreadSwitch = 1;
constexpr float kThreshold = 3.5f;
constexpr double kZreadTime = 2.75;

class Random {
public:
    float uniform()  // in [0, 1)
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<float>(state_ >> 8) / 16777216.0f;
    }
    float normal() { return uniform() + uniform() + uniform() + uniform() - 2.0f; }
    bool chance(float p) { return uniform() < p; }

private:
    uint32_t state_ = 20261220u;
};

struct Exposure {
    // Indexed [g][r][c], g the group.
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
    explicit Exposure(size_t n) : sci(n), err(n), time(n), dq(n) {}
};

size_t at(int g, int r, int c) { return (static_cast<size_t>(g) * kRows + r) * kCols + c; }

// Ramps of random slope and noise, some with a jump, some with a spike, a
// few flag bits of the caller (pass-through bits, a bad sample, zeroth-read
// triggers).
Exposure make_exposure()
{
    Random rnd;
    Exposure e(static_cast<size_t>(kSamples) * kRows * kCols);
    const int16_t flag_choices[] = {0x0010, 0x0800, 0x0001, ZREAD_TRIGGER_FLAG};
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            const float rate = 5.0f + 40.0f * rnd.uniform();
            const float sigma = 2.0f + 3.0f * rnd.uniform();
            const int jump_at = rnd.chance(0.1f) ? 1 + static_cast<int>(rnd.uniform() * (kSamples - 1)) : kSamples;
            const int spike_at = rnd.chance(0.1f) ? 1 + static_cast<int>(rnd.uniform() * (kSamples - 1)) : -1;
            for (int m = 0; m < kSamples; ++m) {
                const int g = kSamples - 1 - m;
                const float t = 1.5f * static_cast<float>(m) + 0.5f;
                float value = rate * t + sigma * rnd.normal();
                if (m >= jump_at) value += 30.0f * sigma;
                if (m == spike_at) value += 25.0f * sigma;
                e.sci[at(g, r, c)] = value;
                e.err[at(g, r, c)] = sigma;
                e.time[at(g, r, c)] = t;
                e.dq[at(g, r, c)] = rnd.chance(0.04f) ? flag_choices[static_cast<int>(rnd.uniform() * 4)] : 0;
            }
        }
    }
    return e;
}

template <typename T>
void put(std::FILE *f, const T &value)
{
    std::fwrite(&value, sizeof value, 1, f);
}

template <typename T>
void put(std::FILE *f, const std::vector<T> &values)
{
    std::fwrite(values.data(), sizeof(T), values.size(), f);
}

std::FILE *open_for_writing(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::perror(path.c_str());
    return f;
}

// The offsets in the order of the tags of CRIDCALC_LAYOUT().
std::vector<int32_t> layout()
{
    const std::vector<size_t> offsets = {sizeof(ExposureInfo),
            offsetof(ExposureInfo, sample_count),
            offsetof(ExposureInfo, readout_mode),
            offsetof(ExposureInfo, zread_time),
            offsetof(ExposureInfo, data_units),
            offsetof(ExposureInfo, reject_threshold),
            offsetof(ExposureInfo, reject_first),
            offsetof(ExposureInfo, zread_switch),
            offsetof(ExposureInfo, step_performed),
            sizeof(ImageGroup),
            offsetof(ImageGroup, row_count),
            offsetof(ImageGroup, col_count),
            offsetof(ImageGroup, sci),
            offsetof(ImageGroup, err),
            offsetof(ImageGroup, dq),
            offsetof(ImageGroup, samp),
            offsetof(ImageGroup, time),
            GROUP_STACK_HEADER_SIZE,
            PLANE_ROWS,
            PLANE_COLS};
    return std::vector<int32_t>(offsets.begin(), offsets.end());
}

void fill_records(testhost::Records &rec, const Exposure &e)
{
    ExposureInfo &info = rec.info();
    info.sample_count = kSamples;
    info.readout_mode = kReadoutMode;
    info.data_units = kDataUnits;
    info.reject_threshold = kThreshold;
    info.reject_first = kRejectFirst;
    info.zread_switch = kZreadSwitch;
    info.zread_time = kZreadTime;
    info.step_performed = 1;  // as the IDL-language routine starts it
    for (int g = 0; g < kSamples; ++g) {
        ImageGroup &group = rec.group(g);
        group.row_count = kRows;
        group.col_count = kCols;
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kCols; ++c) {
                group.sci[r][c] = e.sci[at(g, r, c)];
                group.err[r][c] = e.err[at(g, r, c)];
                group.dq[r][c] = e.dq[at(g, r, c)];
                group.time[r][c] = e.time[at(g, r, c)];
            }
        }
    }
}

void write_exposure(std::FILE *f, const Exposure &e)
{
    put(f, kCols);
    put(f, kRows);
    put(f, kSamples);
    put(f, kReadoutMode);
    put(f, kDataUnits);
    put(f, kRejectFirst);
    put(f, kZreadSwitch);
    put(f, kThreshold);
    put(f, kZreadTime);
    put(f, e.sci);
    put(f, e.err);
    put(f, e.dq);
    put(f, e.time);
}

// Result, threshold, step_performed, the five output planes, then the
// samples' dq planes, each cut to the processed rectangle.
void write_results(std::FILE *f, int32_t result, testhost::Records &rec)
{
    put(f, result);
    put(f, rec.info().reject_threshold);
    put(f, rec.info().step_performed);
    const ImageGroup &out = rec.out();
    for (int r = 0; r < kRows; ++r) std::fwrite(out.sci[r], sizeof(float), kCols, f);
    for (int r = 0; r < kRows; ++r) std::fwrite(out.err[r], sizeof(float), kCols, f);
    for (int r = 0; r < kRows; ++r) std::fwrite(out.dq[r], sizeof(int16_t), kCols, f);
    for (int r = 0; r < kRows; ++r) std::fwrite(out.samp[r], sizeof(int16_t), kCols, f);
    for (int r = 0; r < kRows; ++r) std::fwrite(out.time[r], sizeof(float), kCols, f);
    for (int g = 0; g < kSamples; ++g)
        for (int r = 0; r < kRows; ++r) std::fwrite(rec.group(g).dq[r], sizeof(int16_t), kCols, f);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);

    const Exposure e = make_exposure();
    testhost::Records rec(kSamples);
    fill_records(rec, e);
    const int32_t result = rec.call();

    std::FILE *files[] = {open_for_writing(dir + "/layout.bin"), open_for_writing(dir + "/exposure.bin"),
                          open_for_writing(dir + "/expected.bin")};
    for (std::FILE *f : files)
        if (!f) return 1;
    put(files[0], layout());
    write_exposure(files[1], e);
    write_results(files[2], result, rec);
    bool written = true;
    for (std::FILE *f : files) written = std::fclose(f) == 0 && written;
    std::printf("host result %d, threshold %g, %zu messages\n", result,
                static_cast<double>(rec.info().reject_threshold), testhost::messages().size());
    return written && result == 0 ? 0 : 1;
}
