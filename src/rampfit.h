// The ramp fit of one pixel: a weighted straight-line fit, spike and jump
// rejection, and the iterative fit that repeats them until a pass rejects
// nothing. Pure functions over plain arrays; internal to the library.
//
// Arithmetic is single precision with every operation rounded to float, in
// the order written; the build forbids contracting a*b+c into a fused
// multiply-add, so results are the same bits on every machine.
#ifndef CRIDCALC_RAMPFIT_H
#define CRIDCALC_RAMPFIT_H

#include <cstdint>

#include "scratch.h"

namespace cridcalc {

// Weighted least-squares line y = intercept + slope * x over the samples
// whose dq word is 0, each weighted by 1/e^2; samples with e == 0 are good
// but add nothing to the sums. One good sample at a nonzero time gives the
// line through the origin (slope y/x, sigma e/x). Every degenerate case
// (no good sample, n <= 0, all centred times 0) gives zeros. All three
// outputs are written on every call.
void linfit(const float *x, const float *y, const float *e, const int16_t *dq, int16_t n,
            float *intercept, float *slope, float *sigma_slope);

// Counts in *nrej every spike candidate among samples 1..n-1 (a good sample
// standing out from both good neighbours by more than threshold, in
// normalized residual and in value) and flags with SPIKE_FLAG only the one
// with the largest spike size, the earliest on ties. Needs threshold >= 0
// and work_err >= 0 to guarantee that a count implies a flag.
void RejSpikes(const float *work_sci, const float *work_err, int16_t *dq, const float *diff,
               int16_t n, float threshold, int32_t *nrej);

// Flags with CR_FLAG every good sample i >= 1 whose residual rises by more
// than threshold above that of the nearest earlier good sample (or above 0
// when there is none), adding 1 to *nrej for each.
void RejCRs(int16_t *dq, const float *diff, int16_t n, float threshold, int32_t *nrej);

// Work arrays of the iterative fit, allocated once and reused for every ramp
// of up to capacity() samples. No result depends on their previous contents.
class FitWork {
public:
    explicit FitWork(std::size_t n) : work_sci(n), work_err(n), work_time(n), diff(n) {}
    bool ok() const { return work_sci.ok() && work_err.ok() && work_time.ok() && diff.ok(); }
    std::size_t capacity() const { return work_sci.size(); }

    ScratchArray<float> work_sci, work_err, work_time, diff;
};

// Fits one pixel's ramp of n samples (sample 0 the zeroth read, which never
// enters the fit) pass after pass, rejecting spikes one per pass and jumps
// in passes without spike candidates, until a pass rejects nothing.
//
// Samples 1..n-1 with a nonzero dq word lacking SPIKE_FLAG are stitched:
// their step in value and time is removed from every later good sample.
//
// On return: *slope_out and *sigma_out from the last fit, *ngood_out the
// good samples, *lasttime_out the stitched time of the last good sample
// (0 when none). dq gains SPIKE_FLAG / CR_FLAG on rejected samples; sample 0
// leaves without SPIKE_FLAG. sci, err and time are only read. work must hold
// at least n samples. The loop also ends after a pass that flagged no good
// sample, which only a negative threshold or uncertainty can produce, so
// every call makes at most n passes.
void fitsamps(int16_t n, const float *sci, const float *err, int16_t *dq, const float *time,
              float threshold, float *slope_out, float *sigma_out, int16_t *ngood_out,
              float *lasttime_out, FitWork &work);

}  // namespace cridcalc

#endif
