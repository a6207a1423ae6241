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
// The lanes of a batch are independent, so the kernels take them a
// register at a time: CRIDCALC_OPTIMAL_REGISTER bytes of doubles (vectors
// wider than the registers would be split lane by lane by the compiler).
//
// Included once per instruction set: the includer defines
// CRIDCALC_OPTIMAL_KERNEL, the name of that compilation's kernel, and
// CRIDCALC_OPTIMAL_REGISTER, and compiles for its set. Everything else here
// has internal linkage.
#include "optimal_work.h"

namespace cridcalc {
namespace {

typedef double V __attribute__((vector_size(CRIDCALC_OPTIMAL_REGISTER)));
typedef int64_t Mask __attribute__((vector_size(CRIDCALC_OPTIMAL_REGISTER)));
constexpr int kParts = sizeof(OptimalLanes) / sizeof(V);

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

// Part h (a register's lanes) of a batch-wide vector, or of row k of a
// work array.
inline V &part(OptimalLanes &lanes, int h) { return reinterpret_cast<V *>(&lanes)[h]; }
inline const V &part(const OptimalLanes &lanes, int h) { return reinterpret_cast<const V *>(&lanes)[h]; }

// One register's lanes of the work's rows.
struct Rows {
    OptimalWork &w;
    int h;
    V &diag(int k) const { return part(w.diag[k], h); }
    V &off(int k) const { return part(w.off[k], h); }
    V &pivot(int k) const { return part(w.pivot[k], h); }
    V &u(int k) const { return part(w.u[k], h); }
    V &v(int k) const { return part(w.v[k], h); }
    V &inverse(int k) const { return part(w.inverse[k], h); }
    const V &step(int k) const { return part(w.step[k], h); }
    const V &diff(int k) const { return part(w.diff[k], h); }
    const V &keep(int k) const { return part(w.keep[k], h); }
    Mask kept(int k) const { return keep(k) != 0.0; }
};

// The covariance at `rate`, factored as L D L' with pivot = 1 / D, and
// u = C^-1 dt, v = C^-1 d; the generalized least-squares rate and its
// variance.
void solve(int m, V read_noise2, V inverse_gain, V rate, const Rows &x, V &rate_out, V &variance_out)
{
    const V floor = lanes_of(kVarianceFloor);
    for (int k = 0; k < m; ++k) {
        const V variance = larger(2.0 * read_noise2 + larger(rate * x.step(k), V{}) * inverse_gain, floor);
        x.diag(k) = select(x.kept(k), variance, lanes_of(1.0));
        x.off(k) = k + 1 < m ? select(x.kept(k) & x.kept(k + 1), -read_noise2, V{}) : V{};
    }
    V dt_prev = {}, d_prev = {};
    for (int k = 0; k < m; ++k) {
        V dt = select(x.kept(k), x.step(k), V{}), d = select(x.kept(k), x.diff(k), V{}), pivot = x.diag(k);
        if (k > 0) {
            const V factor = x.off(k - 1) * x.pivot(k - 1);
            pivot = pivot - x.off(k - 1) * factor;
            dt = dt - factor * dt_prev;
            d = d - factor * d_prev;
        }
        x.pivot(k) = 1.0 / pivot;
        x.u(k) = dt_prev = dt;
        x.v(k) = d_prev = d;
    }
    for (int k = m - 1; k >= 0; --k) {
        if (k + 1 < m) {
            x.u(k) = x.u(k) - x.off(k) * x.u(k + 1);
            x.v(k) = x.v(k) - x.off(k) * x.v(k + 1);
        }
        x.u(k) = x.u(k) * x.pivot(k);
        x.v(k) = x.v(k) * x.pivot(k);
    }
    V sxx = {}, sxy = {};
    for (int k = 0; k < m; ++k) {
        const V dt = select(x.kept(k), x.step(k), V{});
        sxx = sxx + dt * x.u(k);
        sxy = sxy + dt * x.v(k);
    }
    const Mask fitted = sxx > 0.0;
    rate_out = select(fitted, sxy / sxx, V{});
    variance_out = select(fitted, 1.0 / sxx, V{});
}

// The robust start: the mean of d/dt over the kept differences with
// dt > 0, the largest and the smallest left out where there are three or
// more, clipped at 0. A round takes away one jump (one extreme d) or one
// outlying read (a high and a low d side by side), so the start of each
// round is free of the event it is about to find.
V start_rate(int m, const Rows &x)
{
    V sum = {}, count = {}, high = lanes_of(-__builtin_inf()), low = lanes_of(__builtin_inf());
    for (int k = 0; k < m; ++k) {
        const Mask counted = x.kept(k) & (x.step(k) > 0.0);
        const V q = select(counted, x.diff(k) / select(counted, x.step(k), lanes_of(1.0)), V{});
        sum = sum + q;
        count = count + select(counted, lanes_of(1.0), V{});
        high = select(counted & (q > high), q, high);
        low = select(counted & (q < low), q, low);
    }
    const Mask trimmed = count >= 3.0;
    const V mean = select(trimmed, (sum - high - low) / (count - 2.0),
                          select(count > 0.0, sum / select(count > 0.0, count, lanes_of(1.0)), V{}));
    return larger(mean, V{});
}

void fit(int m, const OptimalNoise &noise, OptimalWork &w, OptimalFit &out)
{
    for (int h = 0; h < kParts; ++h) {
        const Rows x{w, h};
        const V read_noise2 = part(noise.read_noise2, h), inverse_gain = part(noise.inverse_gain, h);
        V rate, variance;
        solve(m, read_noise2, inverse_gain, start_rate(m, x), x, rate, variance);
        const V model_rate = larger(rate, V{});
        solve(m, read_noise2, inverse_gain, model_rate, x, part(out.rate, h), part(out.variance, h));
        part(out.model_rate, h) = model_rate;
    }
}

// With r the residuals, a = C^-1 r and M = C^-1 - u u' / (dt' C^-1 dt), a
// free parameter along z lowers chi-square by (z'a)^2 / (z'Mz). A jump at
// k is z = e_k; an outlier at read k+1 is z = e_k - e_{k+1}. The diagonal
// of C^-1 comes from the pivots, backwards; its first off-diagonal is
// -off_k pivot_k inverse_{k+1}.
void candidate_part(int m, V rate, V F, const Rows &x, V &best_drop, V &best_index, V &best_outlier)
{
    for (int k = m - 1; k >= 0; --k) {
        x.inverse(k) = x.pivot(k);
        if (k + 1 < m) {
            const V t = x.off(k) * x.pivot(k);
            x.inverse(k) = x.inverse(k) + t * t * x.inverse(k + 1);
        }
    }
    // With two differences, a jump in either or an outlier between them
    // explains them equally well: a candidate is looked for only where at
    // least three are kept.
    V count = {};
    for (int k = 0; k < m; ++k) count = count + x.keep(k);
    const Mask searched = count >= 3.0;
    V drop_best = {}, index_best = {}, outlier_best = {};
    auto consider = [&](Mask valid, V drop, int index, double outlier) {
        const Mask taken = searched & valid & (drop > drop_best);
        drop_best = select(taken, drop, drop_best);
        index_best = select(taken, lanes_of(index), index_best);
        outlier_best = select(taken, lanes_of(outlier), outlier_best);
    };
    for (int k = 0; k < m; ++k) {
        const V residual = x.v(k) - rate * x.u(k);
        const V mkk = x.inverse(k) - F * x.u(k) * x.u(k);
        consider(x.kept(k) & (mkk > kSupportTolerance * x.inverse(k)), residual * residual / mkk, k, 0.0);
        if (k + 1 == m) break;
        const V next_residual = x.v(k + 1) - rate * x.u(k + 1);
        const V mnn = x.inverse(k + 1) - F * x.u(k + 1) * x.u(k + 1);
        const V mkn = -(x.off(k) * x.pivot(k)) * x.inverse(k + 1) - F * x.u(k) * x.u(k + 1);
        const V denominator = mkk + mnn - 2.0 * mkn;
        const V shift = residual - next_residual;
        consider(x.kept(k) & x.kept(k + 1) & (denominator > kSupportTolerance * (x.inverse(k) + x.inverse(k + 1))),
                 shift * shift / denominator, k, 1.0);
    }
    best_drop = drop_best;
    best_index = index_best;
    best_outlier = outlier_best;
}

void candidate(int m, const OptimalFit &fit, OptimalWork &w, OptimalCandidate &best)
{
    for (int h = 0; h < kParts; ++h)
        candidate_part(m, part(fit.rate, h), part(fit.variance, h), Rows{w, h}, part(best.drop, h),
                       part(best.index, h), part(best.outlier, h));
}

// The weights a = u / (dt' C^-1 dt) through the read-noise part of C
// (2 s2 on the diagonal, -s2 beside it) and through its shot-noise part.
void variance_parts(int m, const OptimalNoise &noise, const OptimalFit &fit, const OptimalWork &w,
                    OptimalLanes &read_part, OptimalLanes &shot_part)
{
    for (int h = 0; h < kParts; ++h) {
        const Rows x{const_cast<OptimalWork &>(w), h};
        const V F = part(fit.variance, h), model_rate = part(fit.model_rate, h);
        V sum_read = {}, sum_shot = {};
        for (int k = 0; k < m; ++k) {
            const V a = x.u(k) * F;
            const V next = k + 1 < m ? x.u(k + 1) * F : V{};
            sum_read = sum_read + (2.0 * a * a - 2.0 * a * next);
            sum_shot = sum_shot + a * a * larger(model_rate * x.step(k), V{});
        }
        part(read_part, h) = sum_read * part(noise.read_noise2, h);
        part(shot_part, h) = sum_shot * part(noise.inverse_gain, h);
    }
}

}  // namespace

OptimalKernel CRIDCALC_OPTIMAL_KERNEL() { return {fit, candidate, variance_parts}; }

}  // namespace cridcalc
