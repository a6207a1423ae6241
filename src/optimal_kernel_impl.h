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
// The kernels work on all lanes of a batch at once, as a pack of
// registers (of the row segments' width: as many bytes as four times their
// lanes) whose operations apply to
// each register: the registers' chains of dependent operations then run
// side by side (vectors wider than the registers would have their
// comparisons split lane by lane by the compiler).
//
// Included once per line of segment_targets.def: the includer defines
// CRIDCALC_OPTIMAL_TARGET_LANES, the lanes of that line's row segments, and
// is compiled for its instruction sets. Everything but optimal_kernel<lanes>
// has internal linkage.
#include "optimal_work.h"

namespace cridcalc {
namespace {

#define CRIDCALC_PACK_INLINE inline __attribute__((always_inline))

constexpr int kRegisterBytes = 4 * CRIDCALC_OPTIMAL_TARGET_LANES;
typedef double Register __attribute__((vector_size(kRegisterBytes)));
typedef int64_t RegisterMask __attribute__((vector_size(kRegisterBytes)));
constexpr int kParts = sizeof(OptimalLanes) / sizeof(Register);

struct V {
    Register r[kParts];
};
struct Mask {
    RegisterMask r[kParts];
};

#define CRIDCALC_PACK_OPERATOR(Result, op, A, B, a_part, b_part) \
    CRIDCALC_PACK_INLINE Result operator op(A a, B b)            \
    {                                                            \
        Result out;                                              \
        for (int h = 0; h < kParts; ++h) out.r[h] = a_part op b_part; \
        return out;                                              \
    }
#define CRIDCALC_PACK_ARITHMETIC(op)                          \
    CRIDCALC_PACK_OPERATOR(V, op, V, V, a.r[h], b.r[h])       \
    CRIDCALC_PACK_OPERATOR(V, op, double, V, a, b.r[h])       \
    CRIDCALC_PACK_OPERATOR(V, op, V, double, a.r[h], b)
#define CRIDCALC_PACK_COMPARISON(op)                          \
    CRIDCALC_PACK_OPERATOR(Mask, op, V, V, a.r[h], b.r[h])    \
    CRIDCALC_PACK_OPERATOR(Mask, op, V, double, a.r[h], b)
CRIDCALC_PACK_ARITHMETIC(+)
CRIDCALC_PACK_ARITHMETIC(-)
CRIDCALC_PACK_ARITHMETIC(*)
CRIDCALC_PACK_ARITHMETIC(/)
CRIDCALC_PACK_COMPARISON(>)
CRIDCALC_PACK_COMPARISON(<)
CRIDCALC_PACK_COMPARISON(>=)
CRIDCALC_PACK_COMPARISON(!=)
CRIDCALC_PACK_OPERATOR(Mask, &, Mask, Mask, a.r[h], b.r[h])
#undef CRIDCALC_PACK_COMPARISON
#undef CRIDCALC_PACK_ARITHMETIC
#undef CRIDCALC_PACK_OPERATOR

CRIDCALC_PACK_INLINE V select(Mask m, V a, V b)
{
    V out;
    for (int h = 0; h < kParts; ++h) out.r[h] = m.r[h] ? a.r[h] : b.r[h];
    return out;
}
CRIDCALC_PACK_INLINE V lanes_of(double x)
{
    V out;
    for (int h = 0; h < kParts; ++h) out.r[h] = Register{} + x;
    return out;
}
CRIDCALC_PACK_INLINE V zero() { return lanes_of(0.0); }
CRIDCALC_PACK_INLINE V larger(V a, V b) { return select(a > b, a, b); }
// A batch-wide vector as registers: the same bytes, and registers alias
// their doubles.
CRIDCALC_PACK_INLINE V load(const OptimalLanes &x)
{
    V v;
    for (int h = 0; h < kParts; ++h) v.r[h] = reinterpret_cast<const Register *>(&x)[h];
    return v;
}
CRIDCALC_PACK_INLINE void store(OptimalLanes &x, V v)
{
    for (int h = 0; h < kParts; ++h) reinterpret_cast<Register *>(&x)[h] = v.r[h];
}

// The smallest variance a kept difference gets: a pixel without read noise
// and without signal would otherwise make the covariance singular.
constexpr double kVarianceFloor = 1e-12;
// A candidate whose chi-square drop has a denominator this small, relative
// to the inverse covariance it comes from, is all that supports the slope
// (or its segment's offset): it cannot be left out.
constexpr double kSupportTolerance = 1e-9;

CRIDCALC_PACK_INLINE Mask kept(const OptimalWork &w, int k) { return load(w.keep[k]) != 0.0; }

// The covariance at `rate` of the kept differences, factored as L D L'
// in one forward sweep that also applies L^-1 to dt and d: then
// dt' C^-1 dt and dt' C^-1 d are sums over the sweep, and the generalized
// least-squares rate and its variance follow. With `back_substitute`, the
// work keeps u = C^-1 dt and v = C^-1 d, the off-diagonal and the pivots
// (1 / D), and the diagonal of C^-1, which comes backwards from them.
void solve(int m, V read_noise2, V inverse_gain, V rate, OptimalWork &w, bool back_substitute, V &rate_out,
           V &variance_out)
{
    const V floor = lanes_of(kVarianceFloor);
    V dt_prev = zero(), d_prev = zero(), off_prev = zero(), pivot_prev = zero(), sxx = zero(), sxy = zero();
    Mask kept_next = kept(w, 0);
    for (int k = 0; k < m; ++k) {
        const Mask kept_here = kept_next;
        if (k + 1 < m) kept_next = kept(w, k + 1);
        const V step = load(w.step[k]);
        const V variance = larger(2.0 * read_noise2 + larger(rate * step, zero()) * inverse_gain, floor);
        const V off = k + 1 < m ? select(kept_here & kept_next, zero() - read_noise2, zero()) : zero();
        V dt = select(kept_here, step, zero()), d = select(kept_here, load(w.diff[k]), zero());
        const V factor = off_prev * pivot_prev;
        const V pivot = select(kept_here, variance, lanes_of(1.0)) - off_prev * factor;
        dt = dt - factor * dt_prev;
        d = d - factor * d_prev;
        pivot_prev = 1.0 / pivot;
        sxx = sxx + dt * dt * pivot_prev;
        sxy = sxy + dt * d * pivot_prev;
        if (back_substitute) {
            store(w.off[k], off);
            store(w.pivot[k], pivot_prev);
            store(w.u[k], dt);
            store(w.v[k], d);
        }
        off_prev = off;
        dt_prev = dt;
        d_prev = d;
    }
    if (back_substitute) {
        V u_next = zero(), v_next = zero(), inverse_next = zero();
        for (int k = m - 1; k >= 0; --k) {
            const V off = load(w.off[k]), pivot = load(w.pivot[k]), t = off * pivot;
            u_next = (load(w.u[k]) - off * u_next) * pivot;
            v_next = (load(w.v[k]) - off * v_next) * pivot;
            inverse_next = pivot + t * t * inverse_next;
            store(w.u[k], u_next);
            store(w.v[k], v_next);
            store(w.inverse[k], inverse_next);
        }
    }
    const Mask fitted = sxx > 0.0;
    rate_out = select(fitted, sxy / select(fitted, sxx, lanes_of(1.0)), zero());
    variance_out = select(fitted, 1.0 / select(fitted, sxx, lanes_of(1.0)), zero());
}

// The robust start: the mean of d/dt over the kept differences with
// dt > 0, the largest and the smallest left out where there are three or
// more, clipped at 0. A round takes away one jump (one extreme d) or one
// outlying read (a high and a low d side by side), so the start of each
// round is free of the event it is about to find.
V start_rate(int m, const OptimalWork &w)
{
    V sum = zero(), count = zero(), high = lanes_of(-__builtin_inf()), low = lanes_of(__builtin_inf());
    for (int k = 0; k < m; ++k) {
        const V step = load(w.step[k]);
        const Mask counted = kept(w, k) & (step > 0.0);
        const V q = select(counted, load(w.diff[k]) / select(counted, step, lanes_of(1.0)), zero());
        sum = sum + q;
        count = count + select(counted, lanes_of(1.0), zero());
        high = select(counted & (q > high), q, high);
        low = select(counted & (q < low), q, low);
    }
    const Mask trimmed = count >= 3.0, any = count > 0.0;
    const V mean = select(trimmed, (sum - high - low) / select(trimmed, count - 2.0, lanes_of(1.0)),
                          select(any, sum / select(any, count, lanes_of(1.0)), zero()));
    return larger(mean, zero());
}

void fit(int m, const OptimalNoise &noise, OptimalWork &w, OptimalFit &out)
{
    const V read_noise2 = load(noise.read_noise2), inverse_gain = load(noise.inverse_gain);
    V rate, variance;
    const V model_rate = start_rate(m, w);
    solve(m, read_noise2, inverse_gain, model_rate, w, true, rate, variance);
    store(out.rate, rate);
    store(out.variance, variance);
    store(out.model_rate, model_rate);
}

// With r the residuals, a = C^-1 r and M = C^-1 - u u' / (dt' C^-1 dt), a
// free parameter along z lowers chi-square by (z'a)^2 / (z'Mz). A jump at
// k is z = e_k; an outlier at read k+1 is z = e_k - e_{k+1}. The first
// off-diagonal of C^-1 is -off_k pivot_k inverse_{k+1}.
void candidate(int m, const OptimalFit &fit, OptimalWork &w, OptimalCandidate &best)
{
    const V rate = load(fit.rate), F = load(fit.variance);
    // With two differences, a jump in either or an outlier between them
    // explains them equally well: a candidate is looked for only where at
    // least three are kept.
    V count = zero();
    for (int k = 0; k < m; ++k) count = count + load(w.keep[k]);
    const Mask searched = count >= 3.0;
    // Drops are compared as fractions, numerator over a positive
    // denominator, so that only the largest is divided out.
    V numerator_best = zero(), denominator_best = lanes_of(1.0), index_best = zero(), outlier_best = zero();
    auto consider = [&](Mask valid, V numerator, V denominator, int index, double outlier)
                        __attribute__((always_inline)) {
        const Mask taken = searched & valid & (numerator * denominator_best > numerator_best * denominator);
        numerator_best = select(taken, numerator, numerator_best);
        denominator_best = select(taken, denominator, denominator_best);
        index_best = select(taken, lanes_of(index), index_best);
        outlier_best = select(taken, lanes_of(outlier), outlier_best);
    };
    V u = load(w.u[0]), residual = load(w.v[0]) - rate * u, inverse = load(w.inverse[0]);
    Mask kept_here = kept(w, 0);
    for (int k = 0; k < m; ++k) {
        const V mkk = inverse - F * u * u;
        consider(kept_here & (mkk > kSupportTolerance * inverse), residual * residual, mkk, k, 0.0);
        if (k + 1 == m) break;
        const V u_next = load(w.u[k + 1]), inverse_next = load(w.inverse[k + 1]);
        const V residual_next = load(w.v[k + 1]) - rate * u_next;
        const Mask kept_next = kept(w, k + 1);
        const V mnn = inverse_next - F * u_next * u_next;
        const V mkn = zero() - load(w.off[k]) * load(w.pivot[k]) * inverse_next - F * u * u_next;
        const V denominator = mkk + mnn - 2.0 * mkn;
        const V shift = residual - residual_next;
        consider(kept_here & kept_next & (denominator > kSupportTolerance * (inverse + inverse_next)),
                 shift * shift, denominator, k, 1.0);
        u = u_next;
        residual = residual_next;
        inverse = inverse_next;
        kept_here = kept_next;
    }
    store(best.drop, numerator_best / denominator_best);
    store(best.index, index_best);
    store(best.outlier, outlier_best);
}

// The weights a = u / (dt' C^-1 dt) through the read-noise part of C
// (2 s2 on the diagonal, -s2 beside it) and through its shot-noise part.
void variance_parts(int m, const OptimalNoise &noise, const OptimalFit &fit, const OptimalWork &w,
                    OptimalLanes &read_part, OptimalLanes &shot_part)
{
    const V F = load(fit.variance), model_rate = load(fit.model_rate);
    V sum_read = zero(), sum_shot = zero(), a = load(w.u[0]) * F;
    for (int k = 0; k < m; ++k) {
        const V next = k + 1 < m ? load(w.u[k + 1]) * F : zero();
        sum_read = sum_read + (2.0 * a * a - 2.0 * a * next);
        sum_shot = sum_shot + a * a * larger(model_rate * load(w.step[k]), zero());
        a = next;
    }
    store(read_part, sum_read * load(noise.read_noise2));
    store(shot_part, sum_shot * load(noise.inverse_gain));
}

}  // namespace

template <>
OptimalKernel optimal_kernel<CRIDCALC_OPTIMAL_TARGET_LANES>()
{
    return {fit, candidate, variance_parts};
}

}  // namespace cridcalc
