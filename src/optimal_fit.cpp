// The optimal method around its vector kernels: the gather of a batch of
// adjacent pixels of one row, the robust start of each round, the
// candidates taken, the results and the marks in the stored words.
#include "optimal_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace cridcalc {
namespace {

using V = OptimalLanes;
constexpr int L = kOptimalLanes;

// The pixels in the lanes: lane l holds pixel (row[l], col[l]) of the
// block when active[l], with the OR of its stored words and its noise.
struct Lanes {
    int row[L], col[L];
    bool active[L];
    int16_t combined[L];
    OptimalNoise noise;
};

// As in the exact method; its variance is the zeroth read's err squared,
// all of it read noise.
void write_substitution(const Settings &s, const BlockView &v, int r, int c)
{
    write_zeroth_read(s, v, r, c);
    const float err = *v.err.at(0, r, c);
    if (v.var_poisson.base) *v.var_poisson.at(r, c) = 0.0f;
    if (v.var_rnoise.base) *v.var_rnoise.at(r, c) = result_value(err * err);
}

// Puts pixel (r, c) into lane l: its samples as the settings make them
// (the exact method's unit conversion, flags and forced rejections), its
// differences and which of them are kept, and its noise model.
void load_lane(const Settings &s, const BlockView &v, int r, int c, int l, Lanes &lanes, OptimalWork &w)
{
    const int n = s.samples;
    const char *sci = reinterpret_cast<const char *>(v.sci.at(0, r, c));
    const char *err = reinterpret_cast<const char *>(v.err.at(0, r, c));
    const char *dq = reinterpret_cast<const char *>(v.dq.at(0, r, c));
    const char *time = reinterpret_cast<const char *>(v.time.at(0, r, c));
    // Pixels are loaded in column order: at the first of each cache line,
    // the next line of every read is asked for.
    const bool prefetch = v.prefetch && (c & 15) == 0 && c + 16 < v.cols;
    int16_t combined = 0;
    double zeroth_err = 0.0, value_prev = 0.0, time_prev = 0.0, good_prev = 0.0;
    for (int m = 0; m < n; ++m) {
        if (prefetch) {
            __builtin_prefetch(sci + 64);
            __builtin_prefetch(err + 64);
            __builtin_prefetch(dq + 32);
            __builtin_prefetch(time + 64);
        }
        float x, e, t;
        int16_t word;
        std::memcpy(&x, sci, sizeof x);
        std::memcpy(&e, err, sizeof e);
        std::memcpy(&word, dq, sizeof word);
        std::memcpy(&t, time, sizeof t);
        sci += v.sci.read_stride;
        err += v.err.read_stride;
        dq += v.dq.read_stride;
        time += v.time.read_stride;
        apply_settings(s, m, x, e, word, t, combined);
        const double value = x, at = t, good = word == 0 && std::isfinite(x) && std::isfinite(t) ? 1.0 : 0.0;
        w.time[m][l] = at;
        w.marks[m * L + l] = 0;
        if (m == 0) {
            zeroth_err = std::isfinite(e) ? e : 0.0;
        } else {
            w.diff[m - 1][l] = value - value_prev;
            w.step[m - 1][l] = at - time_prev;
            w.keep[m - 1][l] = good * good_prev;
        }
        value_prev = value;
        time_prev = at;
        good_prev = good;
    }
    const double sigma = s.read_noise > 0.0f ? static_cast<double>(s.read_noise) : zeroth_err;
    lanes.noise.read_noise2[l] = sigma * sigma;
    lanes.noise.inverse_gain[l] = s.gain > 0.0f ? 1.0 / static_cast<double>(s.gain) : 0.0;
    lanes.row[l] = r;
    lanes.col[l] = c;
    lanes.combined[l] = combined;
    lanes.active[l] = true;
}

// A lane that never gets a pixel: no kept difference, nothing to fit.
void empty_lane(int n, int l, Lanes &lanes, OptimalWork &w)
{
    for (int k = 0; k + 1 < n; ++k) w.keep[k][l] = 0.0;
    lanes.noise.read_noise2[l] = 0.0;
    lanes.noise.inverse_gain[l] = 0.0;
    lanes.active[l] = false;
}

// Takes lane l's candidate when above threshold squared; whether it was.
bool take_candidate(const Settings &s, const OptimalCandidate &c, int l, OptimalWork &w)
{
    const double threshold2 = static_cast<double>(s.reject_threshold) * s.reject_threshold;
    if (!(c.drop[l] > threshold2)) return false;
    const int k = static_cast<int>(c.index[l]);
    w.keep[k][l] = 0.0;
    if (c.outlier[l] != 0.0) {
        w.keep[k + 1][l] = 0.0;
        w.marks[(k + 1) * L + l] |= SPIKE_FLAG;
    } else {
        w.marks[(k + 1) * L + l] |= CR_FLAG;
    }
    return true;
}

// Read i is used when a kept difference has it as an end.
bool read_used(int n, int i, int l, const OptimalWork &w)
{
    return (i > 0 && w.keep[i - 1][l] != 0.0) || (i + 1 < n && w.keep[i][l] != 0.0);
}

void write_results(const Settings &s, const BlockView &v, const Lanes &lanes, int l, const OptimalFit &fit,
                   const V &read_part, const V &shot_part, const OptimalWork &w)
{
    // The reads used and the time of the last, in one pass without branches.
    const int n = s.samples;
    int used = 0;
    double last = 0.0, kept_before = 0.0;
    for (int i = 0; i < n; ++i) {
        const double kept_after = i + 1 < n ? w.keep[i][l] : 0.0;
        const bool in_fit = kept_before + kept_after > 0.0;
        used += in_fit;
        last = in_fit ? w.time[i][l] : last;
        kept_before = kept_after;
    }
    double rate = fit.rate[l], sigma = std::sqrt(fit.variance[l]);
    double var_read = read_part[l], var_shot = shot_part[l];
    if (s.data_units == UNITS_COUNTS) {
        rate *= last;
        sigma *= last;
        var_read *= last * last;
        var_shot *= last * last;
    }
    const int r = lanes.row[l], c = lanes.col[l];
    const int16_t combined = lanes.combined[l];
    *v.out_sci.at(r, c) = result_value(static_cast<float>(rate));
    *v.out_err.at(r, c) = result_value(static_cast<float>(sigma));
    *v.out_dq.at(r, c) = used > 0 ? static_cast<int16_t>(combined & PASS_FLAGS) : combined;
    *v.out_samp.at(r, c) = static_cast<int16_t>(used);
    *v.out_time.at(r, c) = static_cast<float>(last);
    if (v.var_poisson.base) *v.var_poisson.at(r, c) = result_value(static_cast<float>(var_shot));
    if (v.var_rnoise.base) *v.var_rnoise.at(r, c) = result_value(static_cast<float>(var_read));
}

// CR_FLAG runs from a jump (found now, or stored) to the last read; the
// marks are ORed into the stored words, none of whose bits is cleared.
void mark_input_words(const Settings &s, const BlockView &v, const Lanes &lanes, int l, const OptimalWork &w)
{
    int16_t carried = 0;
    for (int m = 0; m < s.samples; ++m) {
        int16_t *word = v.dq.at(m, lanes.row[l], lanes.col[l]);
        const int16_t found = w.marks[m * L + l];
        carried |= (*word | found) & CR_FLAG;
        const int16_t added = (found | carried) & (CR_FLAG | SPIKE_FLAG);
        if (added) *word |= added;
    }
}

// The pixels of a block in row order, those that take their zeroth read
// written on the way.
class PixelQueue {
public:
    PixelQueue(const Settings &s, const BlockView &v) : s_(s), v_(v) {}

    // The next pixel to fit, false when none is left.
    bool next(int &r, int &c)
    {
        for (; r_ < v_.rows; ++r_, c_ = 0)
            for (; c_ < v_.cols; ++c_) {
                if (!zeroth_read_pixel(s_, v_, r_, c_)) {
                    r = r_;
                    c = c_++;
                    return true;
                }
                write_substitution(s_, v_, r_, c_);
            }
        return false;
    }

private:
    const Settings &s_;
    const BlockView &v_;
    int r_ = 0, c_ = 0;
};

// Every lane runs rounds on its pixel; a lane whose round takes nothing
// writes its pixel and takes the next, so that no lane idles while pixels
// are left, however many rounds some of them need.
void fit_pixels(const OptimalKernel &kernel, const Settings &s, const BlockView &v, PixelQueue &queue,
                OptimalWork &w)
{
    const int n = s.samples, m = n - 1;
    Lanes lanes;
    int active = 0;
    for (int l = 0; l < L; ++l) {
        int r, c;
        if (queue.next(r, c)) {
            load_lane(s, v, r, c, l, lanes, w);
            ++active;
        } else {
            empty_lane(n, l, lanes, w);
        }
    }
    OptimalFit fit;
    OptimalCandidate best;
    V read_part, shot_part;
    while (active > 0) {
        kernel.fit(m, lanes.noise, w, fit);
        kernel.candidate(m, fit, w, best);
        kernel.variance_parts(m, lanes.noise, fit, w, read_part, shot_part);
        for (int l = 0; l < L; ++l) {
            if (!lanes.active[l] || take_candidate(s, best, l, w)) continue;
            write_results(s, v, lanes, l, fit, read_part, shot_part, w);
            mark_input_words(s, v, lanes, l, w);
            // A lane left without a pixel keeps its last one's state (the
            // explanation of a single pixel reads it); nothing uses it.
            int r, c;
            if (queue.next(r, c)) {
                load_lane(s, v, r, c, l, lanes, w);
            } else {
                lanes.active[l] = false;
                --active;
            }
        }
    }
}

// What a read's stored word and the forced rejections make of it before
// the fit.
SampleRole role_before_fit(const Settings &s, const BlockView &v, int r, int c, int m)
{
    const int16_t stored = *v.dq.at(m, r, c) & ~PASS_FLAGS;
    if (stored & SPIKE_FLAG) return SampleRole::flagged_spike;
    if (stored) return SampleRole::flagged;
    if (forced_reject(s, m)) return SampleRole::forced;
    return SampleRole::fitted;
}

}  // namespace

// The kernel of each line of segment_targets.def built for this processor
// family, chosen by the lanes of the widest row segments that run.
#define CRIDCALC_OPTIMAL_BUILT_any(lanes) \
    if (widest == lanes) return optimal_kernel<lanes>();
#if defined(__x86_64__)
#define CRIDCALC_OPTIMAL_BUILT_x86_64(lanes) CRIDCALC_OPTIMAL_BUILT_any(lanes)
#else
#define CRIDCALC_OPTIMAL_BUILT_x86_64(lanes)
#endif

OptimalKernel best_optimal_kernel()
{
    const int widest = best_segment_path().lanes;
#define CRIDCALC_SEGMENT_TARGET(lanes, processors, ...) CRIDCALC_OPTIMAL_BUILT_##processors(lanes)
#include "segment_targets.def"
#undef CRIDCALC_SEGMENT_TARGET
    return optimal_kernel<4>();
}

void visit_optimal(const Settings &s, const BlockView &v, OptimalWork &work)
{
    PixelQueue queue(s, v);
    fit_pixels(best_optimal_kernel(), s, v, queue, work);
}

void optimal_pixel(const Settings &s, const BlockView &v, int r, int c, OptimalWork &work, SampleRole *roles)
{
    const int n = s.samples;
    if (zeroth_read_pixel(s, v, r, c)) {
        write_substitution(s, v, r, c);
        roles[0] = SampleRole::substituted;
        for (int m = 1; m < n; ++m) roles[m] = SampleRole::not_fitted;
        return;
    }
    for (int m = 0; m < n; ++m) roles[m] = role_before_fit(s, v, r, c, m);
    BlockView one = v;
    one.sci.base = reinterpret_cast<char *>(v.sci.at(0, r, c));
    one.err.base = reinterpret_cast<char *>(v.err.at(0, r, c));
    one.dq.base = reinterpret_cast<char *>(v.dq.at(0, r, c));
    one.time.base = reinterpret_cast<char *>(v.time.at(0, r, c));
    one.out_sci.base = reinterpret_cast<char *>(v.out_sci.at(r, c));
    one.out_err.base = reinterpret_cast<char *>(v.out_err.at(r, c));
    one.out_dq.base = reinterpret_cast<char *>(v.out_dq.at(r, c));
    one.out_samp.base = reinterpret_cast<char *>(v.out_samp.at(r, c));
    one.out_time.base = reinterpret_cast<char *>(v.out_time.at(r, c));
    if (v.var_poisson.base) one.var_poisson.base = reinterpret_cast<char *>(v.var_poisson.at(r, c));
    if (v.var_rnoise.base) one.var_rnoise.base = reinterpret_cast<char *>(v.var_rnoise.at(r, c));
    one.rows = one.cols = 1;
    visit_optimal(s, one, work);
    // The pixel was the queue's first: lane 0 keeps its marks and its kept
    // differences.
    for (int m = 0; m < n; ++m) {
        const int16_t found = work.marks[m * L];
        if (found & SPIKE_FLAG) roles[m] = SampleRole::spike;
        else if (found & CR_FLAG) roles[m] = SampleRole::jump;
        else if (roles[m] == SampleRole::fitted && !read_used(n, m, 0, work)) roles[m] = SampleRole::not_fitted;
    }
}

}  // namespace cridcalc
