// Writes multi-sample exposures and the results that the C++ test host
// gets for them, for the GDL test that runs the same exposures through the
// IDL-language routines and compares bit for bit. Also writes the record
// offsets as this compiler lays them out, for the GDL layout check.
//
//   host_reference DIR  writes DIR/layout.bin and, for each exposure NAME,
//                       DIR/NAME_exposure.bin and DIR/NAME_expected.bin
//
// All files are in the machine's byte order; planes are row after row,
// which reads in IDL as arr[col, row, group]. The host places the
// exposure's pixel i (row-major) at pixel i % 65536 of record i / 65536,
// so its records hold the pixels in another arrangement than any tile of
// the IDL routine: a pixel's result depends only on its own ramp.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

// The exposures: not square, so that a swap of rows and columns shows;
// "small" fits one record, "tiled" is neither a multiple of 256 wide nor
// high. Settings that differ from a zero field, and the default threshold.
struct ExposureCase {
    const char *name;
    int32_t cols, rows, samples;
    int16_t readout_mode, data_units, reject_first, zread_switch;
    float threshold;
    double zread_time;
};
constexpr ExposureCase kCases[] = {
    {"small", 53, 37, 7, MULTI_SAMPLE_MODE, UNITS_COUNTS, 1, 1, 3.5f, 2.75},
    {"tiled", 300, 270, 4, MULTI_SAMPLE_MODE, UNITS_RATE, 0, 1, 0.0f, 1.25},
};
constexpr int kRecordPixels = PLANE_ROWS * PLANE_COLS;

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
    ExposureCase shape;
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
    explicit Exposure(const ExposureCase &s)
        : shape(s), sci(size()), err(size()), time(size()), dq(size())
    {
    }
    size_t size() const { return static_cast<size_t>(shape.samples) * shape.rows * shape.cols; }
    size_t at(int g, int r, int c) const { return (static_cast<size_t>(g) * shape.rows + r) * shape.cols + c; }
};

// Ramps of random slope and noise, some with a jump, some with a spike, a
// few flag bits of the caller (pass-through bits, a bad sample, zeroth-read
// triggers).
Exposure make_exposure(const ExposureCase &shape)
{
    Random rnd;
    Exposure e(shape);
    const int n = shape.samples;
    const int16_t flag_choices[] = {0x0010, 0x0800, 0x0001, ZREAD_TRIGGER_FLAG};
    for (int r = 0; r < shape.rows; ++r) {
        for (int c = 0; c < shape.cols; ++c) {
            const float rate = 5.0f + 40.0f * rnd.uniform();
            const float sigma = 2.0f + 3.0f * rnd.uniform();
            const int jump_at = rnd.chance(0.1f) ? 1 + static_cast<int>(rnd.uniform() * (n - 1)) : n;
            const int spike_at = rnd.chance(0.1f) ? 1 + static_cast<int>(rnd.uniform() * (n - 1)) : -1;
            for (int m = 0; m < n; ++m) {
                const int g = n - 1 - m;
                const float t = 1.5f * static_cast<float>(m) + 0.5f;
                float value = rate * t + sigma * rnd.normal();
                if (m >= jump_at) value += 30.0f * sigma;
                if (m == spike_at) value += 25.0f * sigma;
                if (shape.data_units == UNITS_RATE) value /= t;
                e.sci[e.at(g, r, c)] = value;
                e.err[e.at(g, r, c)] = shape.data_units == UNITS_RATE ? sigma / t : sigma;
                e.time[e.at(g, r, c)] = t;
                e.dq[e.at(g, r, c)] = rnd.chance(0.04f) ? flag_choices[static_cast<int>(rnd.uniform() * 4)] : 0;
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

// Where pixel (r, c) of the exposure sits in the records.
struct Place {
    size_t record;
    int row, col;
};

Place place(const ExposureCase &shape, int r, int c)
{
    const int64_t i = static_cast<int64_t>(r) * shape.cols + c;
    return {static_cast<size_t>(i / kRecordPixels), static_cast<int>(i % kRecordPixels / PLANE_COLS),
            static_cast<int>(i % PLANE_COLS)};
}

// The records that hold the exposure, run through the library; the result
// of the first call that failed, else 0.
int32_t run_records(const Exposure &e, std::vector<std::unique_ptr<testhost::Records>> &records)
{
    const ExposureCase &shape = e.shape;
    const int pixels = shape.rows * shape.cols;
    for (int first = 0; first < pixels; first += kRecordPixels) {
        records.push_back(std::make_unique<testhost::Records>(shape.samples));
        testhost::Records &rec = *records.back();
        ExposureInfo &info = rec.info();
        info.sample_count = static_cast<int16_t>(shape.samples);
        info.readout_mode = shape.readout_mode;
        info.data_units = shape.data_units;
        info.reject_threshold = shape.threshold;
        info.reject_first = shape.reject_first;
        info.zread_switch = shape.zread_switch;
        info.zread_time = shape.zread_time;
        info.step_performed = 1;  // as the IDL-language routine starts it
        rec.group(0).row_count = static_cast<int16_t>((std::min(kRecordPixels, pixels - first) + PLANE_COLS - 1) / PLANE_COLS);
        rec.group(0).col_count = PLANE_COLS;
    }
    for (int g = 0; g < shape.samples; ++g)
        for (int r = 0; r < shape.rows; ++r)
            for (int c = 0; c < shape.cols; ++c) {
                const Place p = place(shape, r, c);
                ImageGroup &group = records[p.record]->group(g);
                group.sci[p.row][p.col] = e.sci[e.at(g, r, c)];
                group.err[p.row][p.col] = e.err[e.at(g, r, c)];
                group.dq[p.row][p.col] = e.dq[e.at(g, r, c)];
                group.time[p.row][p.col] = e.time[e.at(g, r, c)];
            }
    int32_t result = 0;
    for (auto &rec : records) result = result != 0 ? result : rec->call();
    return result;
}

void write_exposure(std::FILE *f, const Exposure &e)
{
    const ExposureCase &s = e.shape;
    put(f, s.cols);
    put(f, s.rows);
    put(f, s.samples);
    put(f, s.readout_mode);
    put(f, s.data_units);
    put(f, s.reject_first);
    put(f, s.zread_switch);
    put(f, s.threshold);
    put(f, s.zread_time);
    put(f, e.sci);
    put(f, e.err);
    put(f, e.dq);
    put(f, e.time);
}

// One plane of the results, [r][c] over the exposure, from the records.
template <typename T, typename Plane>
void put_plane(std::FILE *f, const ExposureCase &shape, Plane &&plane)
{
    for (int r = 0; r < shape.rows; ++r)
        for (int c = 0; c < shape.cols; ++c) {
            const Place p = place(shape, r, c);
            const T value = plane(p)[p.row][p.col];
            put(f, value);
        }
}

// Result, threshold, step_performed, the five output planes, then the
// samples' dq planes, each over the exposure.
void write_results(std::FILE *f, int32_t result, const ExposureCase &shape,
                   std::vector<std::unique_ptr<testhost::Records>> &records)
{
    put(f, result);
    put(f, records.front()->info().reject_threshold);
    put(f, records.front()->info().step_performed);
    const auto out = [&](const Place &p) -> ImageGroup & { return records[p.record]->out(); };
    put_plane<float>(f, shape, [&](const Place &p) -> auto & { return out(p).sci; });
    put_plane<float>(f, shape, [&](const Place &p) -> auto & { return out(p).err; });
    put_plane<int16_t>(f, shape, [&](const Place &p) -> auto & { return out(p).dq; });
    put_plane<int16_t>(f, shape, [&](const Place &p) -> auto & { return out(p).samp; });
    put_plane<float>(f, shape, [&](const Place &p) -> auto & { return out(p).time; });
    for (int g = 0; g < shape.samples; ++g)
        put_plane<int16_t>(f, shape, [&](const Place &p) -> auto & { return records[p.record]->group(g).dq; });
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
    std::FILE *layout_file = open_for_writing(dir + "/layout.bin");
    if (!layout_file) return 1;
    put(layout_file, layout());
    bool written = std::fclose(layout_file) == 0;

    for (const ExposureCase &shape : kCases) {
        const Exposure e = make_exposure(shape);
        std::vector<std::unique_ptr<testhost::Records>> records;
        const int32_t result = run_records(e, records);
        const std::string prefix = dir + "/" + shape.name;
        std::FILE *files[] = {open_for_writing(prefix + "_exposure.bin"), open_for_writing(prefix + "_expected.bin")};
        for (std::FILE *f : files)
            if (!f) return 1;
        write_exposure(files[0], e);
        write_results(files[1], result, shape, records);
        for (std::FILE *f : files) written = std::fclose(f) == 0 && written;
        std::printf("%s: host result %d, threshold %g, %zu records\n", shape.name, result,
                    static_cast<double>(records.front()->info().reject_threshold), records.size());
        if (result != 0) return 1;
    }
    return written ? 0 : 1;
}
