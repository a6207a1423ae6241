// The optimal method: each ramp fitted by generalized least squares on the
// differences of successive reads, whose covariance is tridiagonal (read
// noise shared by neighbouring differences, the pixel's own shot noise on
// the diagonal), with jumps and outlying reads of either sign found from
// the chi-square drop of each candidate in closed form.
//
// Per pixel, with reads r_0 .. r_{n-1} (counts, time order) at t_0 ..:
//   d_k = r_{k+1} - r_k, dt_k = t_{k+1} - t_k    (k = 0 .. n-2)
//   Var d_k = 2 s2 + max(mu dt_k, 0) / gain, Cov(d_k, d_{k+1}) = -s2
// where s2 is the read noise squared. A difference is kept when both of
// its reads are good (a zero flag word after the settings, finite value
// and time); every dropped difference splits the ramp into segments that
// share the slope, each with its own offset. A read flagged beforehand,
// whatever it holds, and an outlying read found by the fit drop both of
// their differences: the difference across such a gap is not formed,
// since the read may be flagged for a jump that it would carry.
//
// Each round builds the covariance at a robust rate, the mean of
// d_k / dt_k over the kept differences with dt_k > 0 without the largest
// and the smallest (clipped at 0), and fits. (A second fit, with the
// covariance at the first fit's rate, changes the scores on the
// simulator's exposures in their last digits only: bench/method_scores.)
// From the fit it forms, for every kept difference, the chi-square drop of
// a jump there (a free step in that difference alone), and for every read whose
// two differences are kept, the drop of an outlier there (a free shift of
// that read alone, which moves its differences by opposite amounts). Both
// have one free parameter, so they compare on one scale. They are looked
// for only where at least three differences are kept: with two, a jump in
// either or an outlier between them explains them equally well. The largest,
// earliest on ties and a jump before an outlier, is taken when it exceeds
// threshold squared. A jump at difference k marks read k+1 with CR_FLAG
// (and every later read) and drops d_k; an outlier marks its read with
// SPIKE_FLAG and drops both of its differences. Rounds repeat until none
// is taken; each takes at least one difference away, so they end.
//
// The results: the rate of the last fit, its sigma (1 / sqrt of
// dt' C^-1 dt), the exact split of that variance into the read-noise and
// the shot-noise parts of the fitted weights, the reads used (those in a
// kept difference) and the time of the last of them. Data in counts give
// the rate times that time, and the variances times its square. No kept
// difference gives zeros, with the flags of the exact method for a pixel
// without good samples.
#ifndef CRIDCALC_OPTIMAL_FIT_H
#define CRIDCALC_OPTIMAL_FIT_H

#include <cstdint>

#include "block_fit.h"
#include "block_view.h"
#include "optimal_work.h"
#include "settings.h"

namespace cridcalc {

// Fits every pixel of the block by the optimal method (the zeroth-read
// substitution as in the exact method), writing the results, the variance
// planes where the view has them, and the marks into the flag words.
void visit_optimal(const Settings &s, const BlockView &v, OptimalWork &work);

// The same for pixel (r, c) alone, with the role of each of its reads.
// The results are the bits visit_optimal gives the pixel.
void optimal_pixel(const Settings &s, const BlockView &v, int r, int c, OptimalWork &work, SampleRole *roles);

}  // namespace cridcalc

#endif
