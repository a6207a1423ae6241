// The vector kernels of the optimal method (optimal_work.h), lane by lane
// the same operations in the same order whatever the other lanes hold.
// Sums run over the differences of one lane, never across lanes, and the
// vectors only add, subtract, multiply, divide and compare, which round
// correctly in every instruction set: a pixel's bits depend neither on its
// neighbours nor on the set the kernels were compiled for.
//
// A dropped difference is a row of the identity in the covariance
// (variance 1, no covariance with its neighbours) with 0 for its value and
// time step: the solves give the kept differences exactly what the
// covariance of those alone gives them, and 0 to the dropped ones.
//
// Included once per instruction set: the includer defines
// CRIDCALC_OPTIMAL_KERNEL, the name of that compilation's kernel, and
// compiles for its set. Everything else here has internal linkage.
#include "optimal_work.h"

namespace cridcalc {
namespace {

using V = OptimalLanes;
typedef int64_t Mask __attribute__((vector_size(kOptimalLanes * sizeof(int64_t))));

// The smallest variance a kept difference gets: a pixel without read noise
// and without signal would otherwise make the covariance singular.
constexpr double kVarianceFloor = 1e-12;
// A candidate whose chi-square drop has a denominator this small, relative
// to the inverse covariance it comes from, is all that supports the slope
// (or its segment's offset): it cannot be left out.
constexpr double kSupportTolerance = 1e-9;

inline V lanes_of(double x) { return V{} + x; }
inline V select(Mask m, V a, V b) { return m ? a : b; }
inline V larger(V a, V b) { return select(a > b, a, b); }
inline Mask kept(const OptimalWork &w, int k) { return w.keep[k] != 0.0; }

// The covariance at `rate`, factored as L D L' with pivot = 1 / D, and
// u = C^-1 dt, v = C^-1 d; the generalized least-squares rate and its
// variance.
void solve(int m, const OptimalNoise &noise, V rate, OptimalWork &w, OptimalFit &out)
{
    const V floor = lanes_of(kVarianceFloor);
    for (int k = 0; k < m; ++k) {
        const V variance = larger(2.0 * noise.read_noise2 + larger(rate * w.step[k], V{}) * noise.inverse_gain, floor);
        w.diag[k] = select(kept(w, k), variance, lanes_of(1.0));
        w.off[k] = k + 1 < m ? select(kept(w, k) & kept(w, k + 1), -noise.read_noise2, V{}) : V{};
    }
    V x_prev = {}, y_prev = {};
    for (int k = 0; k < m; ++k) {
        V x = select(kept(w, k), w.step[k], V{}), y = select(kept(w, k), w.diff[k], V{}), pivot = w.diag[k];
        if (k > 0) {
            const V factor = w.off[k - 1] * w.pivot[k - 1];
            pivot = pivot - w.off[k - 1] * factor;
            x = x - factor * x_prev;
            y = y - factor * y_prev;
        }
        w.pivot[k] = 1.0 / pivot;
        w.u[k] = x_prev = x;
        w.v[k] = y_prev = y;
    }
    for (int k = m - 1; k >= 0; --k) {
        if (k + 1 < m) {
            w.u[k] = w.u[k] - w.off[k] * w.u[k + 1];
            w.v[k] = w.v[k] - w.off[k] * w.v[k + 1];
        }
        w.u[k] = w.u[k] * w.pivot[k];
        w.v[k] = w.v[k] * w.pivot[k];
    }
    V sxx = {}, sxy = {};
    for (int k = 0; k < m; ++k) {
        const V x = select(kept(w, k), w.step[k], V{});
        sxx = sxx + x * w.u[k];
        sxy = sxy + x * w.v[k];
    }
    const Mask fitted = sxx > 0.0;
    out.rate = select(fitted, sxy / sxx, V{});
    out.variance = select(fitted, 1.0 / sxx, V{});
    out.model_rate = rate;
}

void fit(int m, const OptimalNoise &noise, const V &start, OptimalWork &w, OptimalFit &out)
{
    solve(m, noise, start, w, out);
    solve(m, noise, larger(out.rate, V{}), w, out);
}

// With r the residuals, a = C^-1 r and M = C^-1 - u u' / (dt' C^-1 dt), a
// free parameter along z lowers chi-square by (z'a)^2 / (z'Mz). A jump at
// k is z = e_k; an outlier at read k+1 is z = e_k - e_{k+1}. The diagonal
// of C^-1 comes from the pivots, backwards; its first off-diagonal is
// -off_k pivot_k inverse_{k+1}.
void candidate(int m, const OptimalFit &fit, OptimalWork &w, OptimalCandidate &best)
{
    for (int k = m - 1; k >= 0; --k) {
        w.inverse[k] = w.pivot[k];
        if (k + 1 < m) {
            const V t = w.off[k] * w.pivot[k];
            w.inverse[k] = w.inverse[k] + t * t * w.inverse[k + 1];
        }
    }
    // With two differences, a jump in either or an outlier between them
    // explains them equally well: a candidate is looked for only where at
    // least three are kept.
    V count = {};
    for (int k = 0; k < m; ++k) count = count + w.keep[k];
    const Mask searched = count >= 3.0;
    const V F = fit.variance;
    best = {V{}, V{}, V{}};
    auto consider = [&best, searched](Mask valid, V drop, int index, double outlier) {
        const Mask taken = searched & valid & (drop > best.drop);
        best.drop = select(taken, drop, best.drop);
        best.index = select(taken, lanes_of(index), best.index);
        best.outlier = select(taken, lanes_of(outlier), best.outlier);
    };
    for (int k = 0; k < m; ++k) {
        const V residual = w.v[k] - fit.rate * w.u[k];
        const V mkk = w.inverse[k] - F * w.u[k] * w.u[k];
        consider(kept(w, k) & (mkk > kSupportTolerance * w.inverse[k]), residual * residual / mkk, k, 0.0);
        if (k + 1 == m) break;
        const V next_residual = w.v[k + 1] - fit.rate * w.u[k + 1];
        const V mnn = w.inverse[k + 1] - F * w.u[k + 1] * w.u[k + 1];
        const V mkn = -(w.off[k] * w.pivot[k]) * w.inverse[k + 1] - F * w.u[k] * w.u[k + 1];
        const V denominator = mkk + mnn - 2.0 * mkn;
        const V shift = residual - next_residual;
        consider(kept(w, k) & kept(w, k + 1) & (denominator > kSupportTolerance * (w.inverse[k] + w.inverse[k + 1])),
                 shift * shift / denominator, k, 1.0);
    }
}

// The weights a = u / (dt' C^-1 dt) through the read-noise part of C
// (2 s2 on the diagonal, -s2 beside it) and through its shot-noise part.
void variance_parts(int m, const OptimalNoise &noise, const OptimalFit &fit, const OptimalWork &w, V &read_part,
                    V &shot_part)
{
    V sum_read = {}, sum_shot = {};
    for (int k = 0; k < m; ++k) {
        const V a = w.u[k] * fit.variance;
        const V next = k + 1 < m ? w.u[k + 1] * fit.variance : V{};
        sum_read = sum_read + (2.0 * a * a - 2.0 * a * next);
        sum_shot = sum_shot + a * a * larger(fit.model_rate * w.step[k], V{});
    }
    read_part = sum_read * noise.read_noise2;
    shot_part = sum_shot * noise.inverse_gain;
}

}  // namespace

OptimalKernel CRIDCALC_OPTIMAL_KERNEL() { return {fit, candidate, variance_parts}; }

}  // namespace cridcalc
