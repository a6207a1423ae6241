/*
 * Fits one ramp by generalized least squares on the differences between neighbouring reads. Each
 * round estimates a rate, builds and inverts the covariance at that rate, fits a line and then
 * refits with each candidate event added. The candidate that lowers chi-square most is dropped
 * from the kept differences if it passes the threshold, and the next round starts from a new rate.
 * Once none passes, the variance is split into its read-noise and shot-noise parts and the reads
 * still in use are counted.
 */
#include "optimal_model.h"

#include <algorithm>
#include <cmath>

#include "cridcalc/records.h"

namespace optimal_model {
namespace {

using Matrix = std::vector<std::vector<double>>;

// Reduces its own copy of the matrix to the identity while applying the same row steps to inv. The
// matrix must be non-singular, because each pivot is divided by as it stands.
Matrix inverse(Matrix a)
{
    const size_t n = a.size();
    Matrix inv(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        for (size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        std::swap(a[col], a[pivot]);
        std::swap(inv[col], inv[pivot]);
        // Copied first, since the loop overwrites a[col][col] with 1 partway through; f below is
        // copied for the same reason.
        const double p = a[col][col];
        for (size_t c = 0; c < n; ++c) {
            a[col][c] /= p;
            inv[col][c] /= p;
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = a[r][col];
            if (f == 0.0) continue;
            for (size_t c = 0; c < n; ++c) {
                a[r][c] -= f * a[col][c];
                inv[r][c] -= f * inv[col][c];
            }
        }
    }
    return inv;
}

// The kept differences of a ramp and their dense covariance at a rate.
struct System {
    // Difference k runs from read k to read k + 1. After a rejection the position in these lists
    // no longer equals k, so the number is kept beside the values.
    std::vector<int> index;  // difference numbers
    std::vector<double> d, dt;
    Matrix cov, cinv;
};

System system_at(const Ramp &ramp, const std::vector<bool> &keep, double rate)
{
    System s;
    for (size_t k = 0; k < keep.size(); ++k)
        if (keep[k]) {
            s.index.push_back(static_cast<int>(k));
            s.d.push_back(ramp.value[k + 1] - ramp.value[k]);
            s.dt.push_back(ramp.time[k + 1] - ramp.time[k]);
        }
    const size_t n = s.index.size();
    s.cov.assign(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) {
        // Two reads' noise plus the shot noise of the counts gathered: with read_noise2 400, rate
        // 5, dt 10 and inverse_gain 1 this is 800 + 50 = 850. The floor keeps the diagonal
        // positive when there is no noise at all.
        s.cov[i][i] = std::max(2 * ramp.read_noise2 + std::max(rate * s.dt[i], 0.0) * ramp.inverse_gain, 1e-12);
        // Neighbouring differences share a read, which enters one with plus and the other with
        // minus, hence the negative covariance. The test uses difference numbers: 3 and 5 share no
        // read even when 4 has been dropped between them.
        for (size_t j = 0; j < n; ++j)
            if (s.index[j] == s.index[i] + 1 || s.index[j] == s.index[i] - 1) s.cov[i][j] = -ramp.read_noise2;
    }
    if (n) s.cinv = inverse(s.cov);
    return s;
}

double quad(const Matrix &m, const std::vector<double> &a, const std::vector<double> &b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) sum += a[i] * m[i][j] * b[j];
    return sum;
}

struct Gls {
    double rate = 0, variance = 0, chi2 = 0;
};

Gls one_parameter(const System &s)
{
    Gls g;
    const double sxx = s.d.empty() ? 0.0 : quad(s.cinv, s.dt, s.dt);
    // Written as a negation so that NaN also ends here. With no kept difference, or no elapsed
    // time in them, the result stays all zeros.
    if (!(sxx > 0)) return g;
    g.rate = quad(s.cinv, s.dt, s.d) / sxx;
    g.variance = 1 / sxx;
    std::vector<double> r(s.d.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = s.d[i] - g.rate * s.dt[i];
    g.chi2 = quad(s.cinv, r, r);
    return g;
}

// Chi-square with one more column z in the design; false when the two
// columns cannot be told apart.
bool two_parameter_chi2(const System &s, const std::vector<double> &z, double &chi2)
{
    const double a = quad(s.cinv, s.dt, s.dt), b = quad(s.cinv, s.dt, z), c = quad(s.cinv, z, z);
    const double det = a * c - b * b;
    // Measured against a * c, the test does not depend on the units of either column. A single
    // kept difference always fails it, because z is then a multiple of dt.
    if (!(det > 1e-9 * a * c)) return false;
    const double p = quad(s.cinv, s.dt, s.d), q = quad(s.cinv, z, s.d);
    // Solves the 2 x 2 normal equations by Cramer's rule.
    const double beta0 = (c * p - b * q) / det, beta1 = (a * q - b * p) / det;
    std::vector<double> r(s.d.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = s.d[i] - beta0 * s.dt[i] - beta1 * z[i];
    chi2 = quad(s.cinv, r, r);
    return true;
}

// A mean of the single-difference rates without the lowest and highest, so that one event cannot
// inflate the modelled shot noise: 4, 5, 6 and 90 give 5.5. Fewer than three rates are averaged
// whole, and a negative mean becomes 0.
double start_rate(const Ramp &ramp, const std::vector<bool> &keep)
{
    std::vector<double> q;
    for (size_t k = 0; k < keep.size(); ++k) {
        const double dt = ramp.time[k + 1] - ramp.time[k];
        if (keep[k] && dt > 0) q.push_back((ramp.value[k + 1] - ramp.value[k]) / dt);
    }
    if (q.empty()) return 0;
    std::sort(q.begin(), q.end());
    double sum = 0;
    const size_t trim = q.size() >= 3 ? 1 : 0;
    for (size_t i = trim; i + trim < q.size(); ++i) sum += q[i];
    return std::max(sum / static_cast<double>(q.size() - 2 * trim), 0.0);
}

}  // namespace

Result fit(const Ramp &ramp)
{
    const int n = static_cast<int>(ramp.value.size());
    Result res;
    res.marks.assign(n, 0);
    res.keep.assign(n > 1 ? n - 1 : 0, false);
    for (int k = 0; k + 1 < n; ++k) res.keep[k] = ramp.good[k] && ramp.good[k + 1];
    // Each round that does not break drops at least one kept difference, and with fewer than three
    // left there are no candidates, so the loop ends.
    for (;;) {
        const double model_rate = start_rate(ramp, res.keep);
        const System s = system_at(ramp, res.keep, model_rate);
        const Gls g = one_parameter(s);
        res.rate = g.rate;
        res.variance = g.variance;
        // Every candidate, in order: a jump at each kept difference, an
        // outlier at each read whose two differences are kept.
        double best = 0;
        int best_k = -1;
        bool best_outlier = false;
        const size_t kept = s.index.size();
        for (size_t i = 0; kept >= 3 && i < kept; ++i) {
            for (int kind = 0; kind < 2; ++kind) {
                std::vector<double> z(kept, 0.0);
                // A jump shifts one difference by a free height. An outlier in the read between
                // two differences raises the first and lowers the second by the same amount, hence
                // 1 and -1.
                z[i] = 1;
                if (kind == 1) {
                    if (i + 1 >= kept || s.index[i + 1] != s.index[i] + 1) continue;
                    z[i + 1] = -1;
                }
                double chi2;
                if (!two_parameter_chi2(s, z, chi2)) continue;
                const double drop = g.chi2 - chi2;
                // Strictly greater, so on a tie the earlier candidate stays, and the jump goes
                // before the outlier at the same difference.
                if (drop > best) {
                    best = drop;
                    best_k = s.index[i];
                    best_outlier = kind == 1;
                }
            }
        }
        // A drop in chi-square from one added parameter is a squared significance, so a threshold
        // of 4.5 asks for more than 20.25.
        if (!(best > ramp.threshold * ramp.threshold)) {
            // The split of the variance through the weights a = C^-1 dt / sxx.
            std::vector<double> a(kept, 0.0);
            for (size_t i = 0; i < kept; ++i)
                for (size_t j = 0; j < kept; ++j) a[i] += s.cinv[i][j] * s.dt[j] * g.variance;
            for (size_t i = 0; i < kept; ++i) {
                res.var_shot += a[i] * a[i] * std::max(model_rate * s.dt[i], 0.0) * ramp.inverse_gain;
                for (size_t j = 0; j < kept; ++j) {
                    // The diagonal of cov also holds shot noise, so only its read part is taken;
                    // off the diagonal cov is read noise alone.
                    const double read_cov = i == j ? 2 * ramp.read_noise2 : s.cov[i][j];
                    res.var_read += a[i] * read_cov * a[j];
                }
            }
            break;
        }
        // Difference k ends at read k + 1, the first read after a jump or the outlying read
        // itself, so the mark goes there.
        res.keep[best_k] = false;
        if (best_outlier) {
            res.keep[best_k + 1] = false;
            res.marks[best_k + 1] |= SPIKE_FLAG;
        } else {
            res.marks[best_k + 1] |= CR_FLAG;
        }
    }
    // A good read counts only if it touches a kept difference; one isolated between two bad reads
    // does not.
    for (int i = 0; i < n; ++i)
        if ((i > 0 && res.keep[i - 1]) || (i + 1 < n && res.keep[i])) {
            ++res.used;
            res.last_time = ramp.time[i];
        }
    return res;
}

}  // namespace optimal_model
