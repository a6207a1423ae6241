// The ramp fit of one pixel. Every floating-point step is written as its own
// single-precision operation, in the order the results depend on; doubles
// appear only where a step asks for them (the weight and the square root).
#include "rampfit.h"

#include <cmath>

#include "cridcalc/records.h"

namespace cridcalc {

namespace {

bool is_good(int16_t word) { return word == 0; }

int count_good(const int16_t *dq, int16_t n)
{
    int good = 0;
    for (int i = 0; i < n; ++i) good += is_good(dq[i]);
    return good;
}

// Records one passing spike test: every candidate counts, the largest
// (strictly larger than any before) becomes the chosen sample.
void note_spike(float size, int i, float &largest, int &chosen, int32_t *nrej)
{
    ++*nrej;
    if (size > largest) {
        largest = size;
        chosen = i;
    }
}

}  // namespace

void linfit(const float *x, const float *y, const float *e, const int16_t *dq, int16_t n,
            float *intercept, float *slope, float *sigma_slope)
{
    *intercept = 0.0f;
    *slope = 0.0f;
    *sigma_slope = 0.0f;

    int good_count = 0;
    int last_good = 0;
    for (int i = 0; i < n; ++i) {
        if (is_good(dq[i])) {
            ++good_count;
            last_good = i;
        }
    }
    if (good_count == 0) return;
    if (good_count == 1 && x[last_good] != 0.0f) {
        *slope = y[last_good] / x[last_good];
        *sigma_slope = e[last_good] / x[last_good];
        return;
    }

    float sum_w = 0.0f, sum_wx = 0.0f, sum_wy = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (!is_good(dq[i]) || e[i] == 0.0f) continue;
        const float e2 = e[i] * e[i];
        const float w = static_cast<float>(1.0 / static_cast<double>(e2));
        sum_w += w;
        sum_wx += x[i] * w;
        sum_wy += y[i] * w;
    }
    const float xmean = sum_w == 0.0f ? 0.0f : sum_wx / sum_w;

    float sum_tt = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (!is_good(dq[i]) || e[i] == 0.0f) continue;
        const float t = (x[i] - xmean) / e[i];
        sum_tt += t * t;
        *slope += (t * y[i]) / e[i];
    }

    if (sum_tt == 0.0f) {
        *slope = 0.0f;
        *sigma_slope = 0.0f;
    } else {
        *slope = *slope / sum_tt;
        *sigma_slope = static_cast<float>(std::sqrt(1.0 / static_cast<double>(sum_tt)));
    }
    if (sum_w == 0.0f || sum_tt == 0.0f) {
        *intercept = 0.0f;
    } else {
        *intercept = (sum_wy - sum_wx * *slope) / sum_w;
    }
}

void RejSpikes(const float *work_sci, const float *work_err, int16_t *dq, const float *diff,
               int16_t n, float threshold, int32_t *nrej)
{
    const float T = threshold;
    float largest = 0.0f;
    int chosen = 0;
    for (int i = 1; i < n; ++i) {
        const bool last = i == n - 1;
        if (!is_good(dq[i - 1]) || !is_good(dq[i]) || (!last && !is_good(dq[i + 1]))) continue;
        if (last) {
            if (diff[i] - diff[i - 1] > T && work_sci[i] - work_sci[i - 1] > T * work_err[i - 1])
                note_spike(work_sci[i] - work_sci[i - 1], i, largest, chosen, nrej);
            if (diff[i - 1] - diff[i] > T && work_sci[i - 1] - work_sci[i] > T * work_err[i - 1])
                note_spike(work_sci[i - 1] - work_sci[i], i, largest, chosen, nrej);
            continue;
        }
        if (diff[i] - diff[i - 1] > T && diff[i] - diff[i + 1] > T &&
            work_sci[i] - work_sci[i - 1] > T * work_err[i - 1] &&
            work_sci[i] - work_sci[i + 1] > T * work_err[i + 1])
            note_spike(work_sci[i] - work_sci[i - 1], i, largest, chosen, nrej);
        // An interior downward spike is sized by the rise to the following sample.
        if (diff[i - 1] - diff[i] > T && diff[i + 1] - diff[i] > T &&
            work_sci[i - 1] - work_sci[i] > T * work_err[i - 1] &&
            work_sci[i + 1] - work_sci[i] > T * work_err[i + 1])
            note_spike(work_sci[i + 1] - work_sci[i], i, largest, chosen, nrej);
    }
    if (*nrej > 0) dq[chosen] |= SPIKE_FLAG;
}

void RejCRs(int16_t *dq, const float *diff, int16_t n, float threshold, int32_t *nrej)
{
    float reference = 0.0f;
    for (int i = 1; i < n; ++i) {
        if (is_good(dq[i - 1])) reference = diff[i - 1];
        if (is_good(dq[i]) && diff[i] - reference > threshold) {
            dq[i] |= CR_FLAG;
            reference = diff[i];
            ++*nrej;
        }
    }
}

namespace {

// Fills the working ramp of one pass: sample 0 copied and kept out of the
// fit, good samples shifted by the steps of the stitched samples before
// them, spike samples left out without shifting anything.
void build_working_ramp(int16_t n, const float *sci, const float *err, int16_t *dq,
                        const float *time, FitWork &work)
{
    float sci_offset = 0.0f;
    float time_offset = 0.0f;
    work.work_sci[0] = sci[0];
    work.work_err[0] = err[0];
    work.work_time[0] = time[0];
    dq[0] |= SPIKE_FLAG;
    for (int j = 1; j < n; ++j) {
        if (is_good(dq[j])) {
            work.work_sci[j] = sci[j] - sci_offset;
            work.work_time[j] = time[j] - time_offset;
            work.work_err[j] = err[j];
        } else if (!(dq[j] & SPIKE_FLAG)) {
            sci_offset += sci[j] - sci[j - 1];
            time_offset += time[j] - time[j - 1];
        }
    }
}

// Normalized residual of every sample against the line; 0 where the sample
// is not good or has no uncertainty.
void compute_residuals(int16_t n, const int16_t *dq, float intercept, float slope, FitWork &work)
{
    for (int j = 0; j < n; ++j) {
        if (work.work_err[j] == 0.0f || !is_good(dq[j])) {
            work.diff[j] = 0.0f;
        } else {
            const float line = intercept + slope * work.work_time[j];
            work.diff[j] = (work.work_sci[j] - line) / work.work_err[j];
        }
    }
}

}  // namespace

void fitsamps(int16_t n, const float *sci, const float *err, int16_t *dq, const float *time,
              float threshold, float *slope_out, float *sigma_out, int16_t *ngood_out,
              float *lasttime_out, FitWork &work)
{
    *slope_out = 0.0f;
    *sigma_out = 0.0f;
    *lasttime_out = 0.0f;
    *ngood_out = 0;
    if (n < 1) return;

    float intercept = 0.0f, slope = 0.0f, sigma_slope = 0.0f;
    int32_t nrej = 1;
    while (nrej != 0) {
        build_working_ramp(n, sci, err, dq, time, work);
        linfit(work.work_time.data(), work.work_sci.data(), work.work_err.data(), dq, n,
               &intercept, &slope, &sigma_slope);
        nrej = 0;
        compute_residuals(n, dq, intercept, slope, work);
        const int good_before = count_good(dq, n);
        RejSpikes(work.work_sci.data(), work.work_err.data(), dq, work.diff.data(), n, threshold,
                  &nrej);
        if (nrej <= 0) RejCRs(dq, work.diff.data(), n, threshold, &nrej);
        // A count without a newly flagged sample (negative threshold or
        // uncertainty) would repeat the same pass forever; the fit just made
        // is already over exactly the samples that are good now.
        if (count_good(dq, n) == good_before) nrej = 0;
    }

    *slope_out = slope;
    *sigma_out = sigma_slope;
    for (int j = 0; j < n; ++j) {
        if (is_good(dq[j])) {
            ++*ngood_out;
            *lasttime_out = work.work_time[j];
        }
    }
    dq[0] &= static_cast<int16_t>(~SPIKE_FLAG);
}

}  // namespace cridcalc
