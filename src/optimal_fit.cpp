// The optimal method around its vector kernels: the gather of a batch of
// adjacent pixels of one row, the robust start of each round, the
// candidates taken, the results and the marks in the stored words.
#include "optimal_fit.h"

#include <algorithm>
#include <cmath>

namespace cridcalc {
namespace {

using V = OptimalLanes;
constexpr int L = kOptimalLanes;

struct Batch {
    int row, col0, lanes;
    bool active[L];       // a pixel of the batch that the fit writes
    int16_t combined[L];  // the OR of its stored words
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

// Each lane's samples as the settings make them (the exact method's unit
// conversion, flags and forced rejections), the differences and which of
// them are kept, and the lane's noise model.
void gather(const Settings &s, const BlockView &v, Batch &b, OptimalWork &w)
{
    const int n = s.samples;
    double zeroth_err[L] = {};
    for (int l = 0; l < L; ++l) {
        b.combined[l] = 0;
        b.active[l] = l < b.lanes && !zeroth_read_pixel(s, v, b.row, b.col0 + l);
        if (l < b.lanes && !b.active[l]) write_substitution(s, v, b.row, b.col0 + l);
    }
    for (int m = 0; m < n; ++m) {
        for (int l = 0; l < L; ++l) {
            w.marks[m * L + l] = 0;
            double value = 0.0, time = 0.0, good = 0.0;
            if (b.active[l]) {
                const int c = b.col0 + l;
                float x = *v.sci.at(m, b.row, c), e = *v.err.at(m, b.row, c);
                int16_t word = *v.dq.at(m, b.row, c);
                const float t = *v.time.at(m, b.row, c);
                apply_settings(s, m, x, e, word, t, b.combined[l]);
                value = x;
                time = t;
                good = word == 0 && std::isfinite(x) && std::isfinite(t) ? 1.0 : 0.0;
                if (m == 0) zeroth_err[l] = std::isfinite(e) ? e : 0.0;
            }
            w.value[m][l] = value;
            w.time[m][l] = time;
            w.good[m][l] = good;
        }
    }
    for (int k = 0; k + 1 < n; ++k) {
        w.diff[k] = w.value[k + 1] - w.value[k];
        w.step[k] = w.time[k + 1] - w.time[k];
        w.keep[k] = w.good[k] * w.good[k + 1];
    }
    const double inverse_gain = s.gain > 0.0f ? 1.0 / static_cast<double>(s.gain) : 0.0;
    for (int l = 0; l < L; ++l) {
        const double sigma = s.read_noise > 0.0f ? static_cast<double>(s.read_noise) : zeroth_err[l];
        b.noise.read_noise2[l] = sigma * sigma;
        b.noise.inverse_gain[l] = inverse_gain;
    }
}

// The median of d/dt over each lane's kept differences with dt > 0 (the
// mean of the two middle ones for an even count), clipped at 0.
void start_rate(int m, OptimalWork &w, V &rate)
{
    rate = V{};
    double *q = w.ratios.data();
    for (int l = 0; l < L; ++l) {
        int count = 0;
        for (int k = 0; k < m; ++k)
            if (w.keep[k][l] != 0.0 && w.step[k][l] > 0.0) q[count++] = w.diff[k][l] / w.step[k][l];
        if (count == 0) continue;
        const int mid = count / 2;
        std::nth_element(q, q + mid, q + count);
        double median = q[mid];
        if (count % 2 == 0) median = (*std::max_element(q, q + mid) + median) * 0.5;
        rate[l] = median > 0.0 ? median : 0.0;
    }
}

void fit_round(const OptimalKernel &kernel, int m, const Batch &b, OptimalWork &w, OptimalFit &fit)
{
    V start;
    start_rate(m, w, start);
    kernel.fit(m, b.noise, start, w, fit);
}

// Takes each lane's candidate above threshold squared; whether any was.
bool take_candidates(const Settings &s, const Batch &b, const OptimalCandidate &c, OptimalWork &w)
{
    const double threshold2 = static_cast<double>(s.reject_threshold) * s.reject_threshold;
    bool taken = false;
    for (int l = 0; l < L; ++l) {
        if (!b.active[l] || !(c.drop[l] > threshold2)) continue;
        const int k = static_cast<int>(c.index[l]);
        w.keep[k][l] = 0.0;
        if (c.outlier[l] != 0.0) {
            w.keep[k + 1][l] = 0.0;
            w.marks[(k + 1) * L + l] |= SPIKE_FLAG;
        } else {
            w.marks[(k + 1) * L + l] |= CR_FLAG;
        }
        taken = true;
    }
    return taken;
}

// Read i is used when a kept difference has it as an end.
bool read_used(int n, int i, int l, const OptimalWork &w)
{
    return (i > 0 && w.keep[i - 1][l] != 0.0) || (i + 1 < n && w.keep[i][l] != 0.0);
}

void write_results(const Settings &s, const BlockView &v, const Batch &b, const OptimalKernel &kernel,
                   const OptimalFit &fit, const OptimalWork &w)
{
    const int n = s.samples;
    V read_part, shot_part;
    kernel.variance_parts(n - 1, b.noise, fit, w, read_part, shot_part);
    for (int l = 0; l < L; ++l) {
        if (!b.active[l]) continue;
        int used = 0;
        double last = 0.0;
        for (int i = 0; i < n; ++i)
            if (read_used(n, i, l, w)) {
                ++used;
                last = w.time[i][l];
            }
        double rate = fit.rate[l], sigma = std::sqrt(fit.variance[l]);
        double var_read = read_part[l], var_shot = shot_part[l];
        if (s.data_units == UNITS_COUNTS) {
            rate *= last;
            sigma *= last;
            var_read *= last * last;
            var_shot *= last * last;
        }
        const int r = b.row, c = b.col0 + l;
        *v.out_sci.at(r, c) = result_value(static_cast<float>(rate));
        *v.out_err.at(r, c) = result_value(static_cast<float>(sigma));
        *v.out_dq.at(r, c) = used > 0 ? static_cast<int16_t>(b.combined[l] & PASS_FLAGS) : b.combined[l];
        *v.out_samp.at(r, c) = static_cast<int16_t>(used);
        *v.out_time.at(r, c) = static_cast<float>(last);
        if (v.var_poisson.base) *v.var_poisson.at(r, c) = result_value(static_cast<float>(var_shot));
        if (v.var_rnoise.base) *v.var_rnoise.at(r, c) = result_value(static_cast<float>(var_read));
    }
}

// CR_FLAG runs from a jump (found now, or stored) to the last read; the
// marks are ORed into the stored words, none of whose bits is cleared.
void mark_input_words(const Settings &s, const BlockView &v, const Batch &b, const OptimalWork &w)
{
    for (int l = 0; l < L; ++l) {
        if (!b.active[l]) continue;
        int16_t carried = 0;
        for (int m = 0; m < s.samples; ++m) {
            int16_t *word = v.dq.at(m, b.row, b.col0 + l);
            const int16_t found = w.marks[m * L + l];
            carried |= (*word | found) & CR_FLAG;
            const int16_t added = (found | carried) & (CR_FLAG | SPIKE_FLAG);
            if (added) *word |= added;
        }
    }
}

void fit_batch(const OptimalKernel &kernel, const Settings &s, const BlockView &v, int row, int col0, int lanes,
               OptimalWork &w)
{
    Batch b{};
    b.row = row;
    b.col0 = col0;
    b.lanes = lanes;
    gather(s, v, b, w);
    const int m = s.samples - 1;
    OptimalFit fit;
    OptimalCandidate best;
    fit_round(kernel, m, b, w, fit);
    for (;;) {
        kernel.candidate(m, fit, w, best);
        if (!take_candidates(s, b, best, w)) break;
        fit_round(kernel, m, b, w, fit);
    }
    write_results(s, v, b, kernel, fit, w);
    mark_input_words(s, v, b, w);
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

OptimalKernel best_optimal_kernel()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return widest_optimal_kernel();
    if (__builtin_cpu_supports("avx2")) return wide_optimal_kernel();
#endif
    return narrow_optimal_kernel();
}

void visit_optimal(const Settings &s, const BlockView &v, OptimalWork &work)
{
    const OptimalKernel kernel = best_optimal_kernel();
    for (int r = 0; r < v.rows; ++r)
        for (int c = 0; c < v.cols; c += L) fit_batch(kernel, s, v, r, c, std::min(L, v.cols - c), work);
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
    fit_batch(best_optimal_kernel(), s, v, r, c, 1, work);
    for (int m = 0; m < n; ++m) {
        const int16_t found = work.marks[m * L];
        if (found & SPIKE_FLAG) roles[m] = SampleRole::spike;
        else if (found & CR_FLAG) roles[m] = SampleRole::jump;
        else if (roles[m] == SampleRole::fitted && !read_used(n, m, 0, work)) roles[m] = SampleRole::not_fitted;
    }
}

}  // namespace cridcalc
