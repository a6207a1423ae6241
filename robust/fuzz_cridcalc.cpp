// libFuzzer target over the host entry point do_cridcalc.
//
// The input bytes choose the exposure's settings, the processed rectangle
// and the samples of its pixels, special values (NaN, infinities, negative
// and denormal numbers, huge and tiny times) included. The three records
// sit in guarded memory, so any access outside them faults, and every byte
// of them is mirrored in a shadow copy. After each call the target checks
// what the library promises its host whatever the input:
//   - the result is 0 or 1, status is 0 exactly when it is 0, and the call
//     is refused exactly when its counts cannot be served;
//   - every message is an informational one of at most 160 characters;
//   - the owned fields changed only as they may (input dq words only gain
//     SPIKE_FLAG or CR_FLAG, the zeroth read no SPIKE_FLAG, samp stays
//     within the sample count, the threshold only turns 0 into the default);
//   - no other byte changed: opaque blocks, lead_word, unlisted ExposureInfo
//     bytes, pixels outside the rectangle.
// A call that does not end is caught by libFuzzer's -timeout.
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define POISON_TAIL(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#endif
#endif
#ifndef POISON_TAIL
#define POISON_TAIL(addr, size) ((void)(addr), (void)(size))
#endif

#include "cridcalc/cridcalc.h"
#include "guarded_block.h"

namespace {

// Largest sample count the fuzz stacks serve.
constexpr int MAX_GROUPS = 12;

[[noreturn]] void violation(const char *what, long long detail)
{
    std::fprintf(stderr, "robustness violation: %s (%lld)\n", what, detail);
    std::abort();
}

// Reads the input front to back; past its end every byte reads as 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    template <typename T, size_t N>
    T pick(const T (&table)[N])
    {
        return table[byte() % N];
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

float float_from_bits(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Small integers most of the time, else a special value or raw bits.
float any_float(Input &in)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    static const float specials[] = {
        0.0f,  -0.0f,  0.5f,    4.0f,    1e-30f,   -1e-30f, 1e30f,        -1e30f, FLT_MIN,
        FLT_MAX, -FLT_MAX, 1e-40f, -1e-40f, FLT_TRUE_MIN, inf, -inf, nan, -nan};
    constexpr uint8_t n_specials = sizeof specials / sizeof specials[0];
    const uint8_t b = in.byte();
    if (b < 128) return static_cast<float>(b) - 64.0f;
    if (b < 128 + n_specials) return specials[b - 128];
    return float_from_bits(in.u32());
}

double any_double(Input &in)
{
    const uint8_t b = in.byte();
    static const double specials[] = {1e300, -1e300, 4.9e-324, DBL_MAX, 3.4e38, 1e39};
    if (b < 16) return specials[b % (sizeof specials / sizeof specials[0])];
    return static_cast<double>(any_float(in));
}

int16_t any_flags(Input &in)
{
    static const int16_t words[] = {0, 0, 0, 0, ZREAD_TRIGGER_FLAG, 0x0010, 0x0800, PASS_FLAGS,
                                    CR_FLAG, SPIKE_FLAG, 0x0001, FORCED_REJECT_FLAG, -1,
                                    ZREAD_TRIGGER_FLAG | PASS_FLAGS};
    const uint8_t b = in.byte();
    if (b == 0xff) return static_cast<int16_t>(in.u32());
    return words[b % (sizeof words / sizeof words[0])];
}

int16_t any_count(Input &in)
{
    static const int16_t counts[] = {1, 2, 3, 4, 5, 7, 8, 16, 1, 2, 3,
                                     0, -1, -32768, 255, 256, 257, 32767};
    return in.pick(counts);
}

struct Settings {
    int16_t sample_count, readout_mode, data_units, reject_first, zread_switch;
    int16_t row_count, col_count;
    float threshold;
    double zread_time;
};

Settings read_settings(Input &in)
{
    static const int16_t sample_counts[] = {2, 3, 4, 5, 6, 7, 8, 10, MAX_GROUPS, 1, 0, -1, -32768};
    static const int16_t switches[] = {0, 1, 2, -1};
    static const int16_t other_modes[] = {0, 1, 3, -1, 32767};
    static const int16_t units[] = {UNITS_COUNTS, UNITS_RATE, 0, 3};
    Settings s{};
    s.sample_count = in.pick(sample_counts);
    s.zread_switch = in.pick(switches);
    s.readout_mode = in.byte() < 0xf0 ? MULTI_SAMPLE_MODE : in.pick(other_modes);
    s.data_units = in.pick(units);
    s.threshold = any_float(in);
    const int16_t firsts[] = {0, 0, -1, 1, 2, static_cast<int16_t>(s.sample_count - 1),
                              s.sample_count, 32767, -32768};
    s.reject_first = in.pick(firsts);
    s.zread_time = any_double(in);
    s.row_count = any_count(in);
    s.col_count = any_count(in);
    return s;
}

struct Sample {
    float sci, err, time;
    int16_t dq;
};
// One pixel's samples, sample m to be stored in group n - 1 - m.
using Recipe = std::vector<Sample>;

// A ramp rising at one rate with small noise, spikes and jumps of a few
// sigma and an occasional flag: the inputs that exercise rejection.
Recipe ramp_recipe(Input &in, int n)
{
    const float rate = any_float(in);
    const float err = any_float(in);
    const float dt = any_float(in);
    Recipe ramp(n);
    float level = 0.0f;
    for (int m = 0; m < n; ++m) {
        const uint8_t b = in.byte();
        const float amount = static_cast<float>(b >> 2);
        Sample &s = ramp[m];
        s.time = dt * static_cast<float>(m);
        s.err = err;
        if ((b & 3) == 3) level += amount * err;
        s.sci = rate * s.time + level;
        if ((b & 3) == 2) s.sci += amount * err;
        if ((b & 3) < 2) s.sci += (amount - 32.0f) * 0.05f * err;
        s.dq = b >= 0xf0 ? any_flags(in) : 0;
    }
    return ramp;
}

// Every field of every sample chosen on its own.
Recipe raw_recipe(Input &in, int n)
{
    Recipe ramp(n);
    for (Sample &s : ramp) {
        s.sci = any_float(in);
        s.err = any_float(in);
        s.time = any_float(in);
        s.dq = any_flags(in);
    }
    return ramp;
}

std::vector<Recipe> read_recipes(Input &in, int n)
{
    std::vector<Recipe> recipes(in.byte() % 8 + 1);
    for (Recipe &r : recipes) r = in.byte() & 1 ? raw_recipe(in, n) : ramp_recipe(in, n);
    return recipes;
}

// A guarded record with a shadow copy of every byte. The target writes
// through set(), which keeps both equal; the library writes only the real one.
class MirroredRecord {
public:
    MirroredRecord(size_t size, size_t compared, uint32_t seed)
        : block_(size), shadow_(compared)
    {
        if (!block_.ok()) violation("cannot map guarded records", static_cast<long long>(size));
        for (size_t i = 0; i < compared; ++i)
            shadow_[i] = static_cast<unsigned char>((static_cast<uint32_t>(i) * 2654435761u + seed) >> 24);
        std::memcpy(block_.data(), shadow_.data(), compared);
        POISON_TAIL(block_.data() + compared, size - compared);
    }

    unsigned char *data() const { return block_.data(); }

    template <typename T>
    void set(T *field, T value)
    {
        std::memcpy(field, &value, sizeof value);
        std::memcpy(&shadow_[offset(field)], &value, sizeof value);
    }
    template <typename T>
    T shadow_of(const T *field) const
    {
        T value;
        std::memcpy(&value, &shadow_[offset(field)], sizeof value);
        return value;
    }
    template <typename T>
    void restore(T *field) const
    {
        std::memcpy(field, &shadow_[offset(field)], sizeof(T));
    }

    void check_unchanged(const char *name) const
    {
        if (std::memcmp(block_.data(), shadow_.data(), shadow_.size()) == 0) return;
        size_t i = 0;
        while (block_.data()[i] == shadow_[i]) ++i;
        std::fprintf(stderr, "byte %zu of the %s record changed\n", i, name);
        violation("write outside the owned fields", static_cast<long long>(i));
    }

private:
    size_t offset(const void *field) const
    {
        return static_cast<size_t>(static_cast<const unsigned char *>(field) - block_.data());
    }

    robust::GuardedBlock block_;
    std::vector<unsigned char> shadow_;
};

struct Rect {
    int rows, cols;
};

// The records of one fuzz process, mapped once and reused by every call.
class Exposure {
public:
    Exposure()
        : info_(sizeof(ExposureInfo), EXPOSURE_INFO_MIN_SIZE, 0x1234567u),
          out_(sizeof(ImageGroup), sizeof(ImageGroup), 0x2468aceu)
    {
        for (size_t n = 0; n <= MAX_GROUPS; ++n) {
            const size_t size = group_stack_size(n);
            stacks_.push_back(std::make_unique<MirroredRecord>(size, size, 0x89abcdefu));
        }
    }

    ExposureInfo *info() const { return reinterpret_cast<ExposureInfo *>(info_.data()); }
    ImageGroup *out() const { return reinterpret_cast<ImageGroup *>(out_.data()); }
    // A stack of exactly n groups, a bare lead word for n = 0, so that group
    // -1 and group n both lie in its guards.
    GroupStack *stack(int n) const { return reinterpret_cast<GroupStack *>(stacks_[n]->data()); }

    void write_settings(const Settings &s)
    {
        ExposureInfo *i = info();
        info_.set(&i->sample_count, s.sample_count);
        info_.set(&i->readout_mode, s.readout_mode);
        info_.set(&i->zread_time, s.zread_time);
        info_.set(&i->data_units, s.data_units);
        info_.set(&i->reject_threshold, s.threshold);
        info_.set(&i->reject_first, s.reject_first);
        info_.set(&i->zread_switch, s.zread_switch);
    }

    void write_counts(int n, const Settings &s)
    {
        ImageGroup *last_read = stack_group(stack(n), 0);
        stacks_[n]->set(&last_read->row_count, s.row_count);
        stacks_[n]->set(&last_read->col_count, s.col_count);
    }

    void write_pixels(int n, Rect rect, const std::vector<Recipe> &recipes)
    {
        GroupStack *st = stack(n);
        MirroredRecord &record = *stacks_[n];
        for (int r = 0; r < rect.rows; ++r) {
            for (int c = 0; c < rect.cols; ++c) {
                const Recipe &ramp = recipes[static_cast<size_t>(r * rect.cols + c) % recipes.size()];
                for (int m = 0; m < n; ++m) {
                    ImageGroup *g = stack_group(st, static_cast<size_t>(n - 1 - m));
                    record.set(&g->sci[r][c], ramp[m].sci);
                    record.set(&g->err[r][c], ramp[m].err);
                    record.set(&g->dq[r][c], ramp[m].dq);
                    record.set(&g->time[r][c], ramp[m].time);
                }
            }
        }
    }

    // The default threshold is the only change the multi-sample path may
    // make to the info record; the single-read path may only clear
    // step_performed.
    void check_info(bool multi_sample)
    {
        ExposureInfo *i = info();
        if (multi_sample) {
            const float before = info_.shadow_of(&i->reject_threshold);
            const float expected = before == 0.0f ? DEFAULT_REJECT_THRESHOLD : before;
            if (std::memcmp(&i->reject_threshold, &expected, sizeof expected) != 0)
                violation("reject_threshold changed other than to the default", 0);
            info_.restore(&i->reject_threshold);
        } else {
            if (i->step_performed != 0) violation("step_performed not cleared", i->step_performed);
            info_.restore(&i->step_performed);
        }
    }

    // Input dq words only gain rejection bits, the zeroth read never
    // SPIKE_FLAG; samp lies within 0..n. Restores what the call wrote.
    void check_pixels(int n, Rect rect)
    {
        GroupStack *st = stack(n);
        MirroredRecord &record = *stacks_[n];
        for (int r = 0; r < rect.rows; ++r) {
            for (int c = 0; c < rect.cols; ++c) {
                for (int g = 0; g < n; ++g) {
                    int16_t *word = &stack_group(st, static_cast<size_t>(g))->dq[r][c];
                    const int before = static_cast<uint16_t>(record.shadow_of(word));
                    const int after = static_cast<uint16_t>(*word);
                    const int allowed = g == n - 1 ? CR_FLAG : CR_FLAG | SPIKE_FLAG;
                    if ((before & ~after) != 0 || ((after & ~before) & ~allowed) != 0)
                        violation("input dq word changed other than by rejection bits", after);
                    record.restore(word);
                }
                ImageGroup *o = out();
                if (o->samp[r][c] < 0 || o->samp[r][c] > n)
                    violation("samp outside 0..sample_count", o->samp[r][c]);
                out_.restore(&o->sci[r][c]);
                out_.restore(&o->err[r][c]);
                out_.restore(&o->dq[r][c]);
                out_.restore(&o->samp[r][c]);
                out_.restore(&o->time[r][c]);
            }
        }
    }

    void check_unchanged(int n) const
    {
        info_.check_unchanged("ExposureInfo");
        stacks_[n]->check_unchanged("GroupStack");
        out_.check_unchanged("output ImageGroup");
    }

private:
    MirroredRecord info_, out_;
    std::vector<std::unique_ptr<MirroredRecord>> stacks_;  // index: group count
};

// The status the documented refusals give, 0 when the call must complete.
int32_t expected_status(const Settings &s)
{
    if (s.readout_mode != MULTI_SAMPLE_MODE) return CRIDCALC_OK;
    if (s.sample_count < 1 || (s.sample_count == 1 && s.zread_switch == 1))
        return CRIDCALC_E_SAMPLE_COUNT;
    if (s.row_count > PLANE_ROWS || s.col_count > PLANE_COLS) return CRIDCALC_E_PIXEL_COUNT;
    return CRIDCALC_OK;
}

// The pixels a completed multi-sample call processes.
Rect processed_rect(const Settings &s)
{
    if (expected_status(s) != CRIDCALC_OK || s.readout_mode != MULTI_SAMPLE_MODE) return {0, 0};
    if (s.row_count <= 0 || s.col_count <= 0) return {0, 0};
    return {s.row_count, s.col_count};
}

}  // namespace

// Every message must be informational and fit the 161-byte buffers.
extern "C" __attribute__((visibility("default"))) void IDL_Message(int code, int action, ...)
{
    va_list args;
    va_start(args, action);
    const char *text = va_arg(args, const char *);
    va_end(args);
    if (code != IDL_M_NAMED_GENERIC || action != IDL_MSG_INFO)
        violation("message with an unexpected code or action", code);
    if (text == nullptr) violation("message without text", 0);
    const size_t length = strnlen(text, MSG_TEXT_SIZE);
    if (length >= MSG_TEXT_SIZE) violation("message longer than 160 characters", 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Exposure &exposure = *new Exposure;
    Input in(data, size);
    const Settings s = read_settings(in);
    const int groups = s.sample_count > 0 ? s.sample_count : 0;
    const Rect rect = processed_rect(s);
    exposure.write_settings(s);
    if (groups > 0) {
        exposure.write_counts(groups, s);
        const Rect filled = rect.rows > 0 ? rect : Rect{1, 1};
        exposure.write_pixels(groups, filled, read_recipes(in, groups));
    }

    void *argv[3] = {exposure.info(), exposure.stack(groups), exposure.out()};
    const int32_t result = do_cridcalc(3, argv);

    if (result != 0 && result != 1) violation("result neither 0 nor 1", result);
    if ((status == 0) != (result == 0)) violation("status disagrees with the result", status);
    if (status != expected_status(s)) violation("unexpected status", status);
    if (result == 0) {
        exposure.check_info(s.readout_mode == MULTI_SAMPLE_MODE);
        exposure.check_pixels(groups, rect);
    }
    exposure.check_unchanged(groups);
    return 0;
}
