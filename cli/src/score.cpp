#include "score.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "cridcalc/records.h"

namespace cli {
namespace {

constexpr double STRONG_SIGMA = 10.0;

// One pixel's samples, sample 0 first.
struct PixelRamp {
    std::vector<double> time, err;  // err in counts, as the fit sees it
    std::vector<int16_t> before, after;
};

PixelRamp gather(const Simulation &sim, const Exposure &before, const Exposure &after, int r, int c)
{
    const int n = sim.reads;
    PixelRamp p{std::vector<double>(n), std::vector<double>(n), std::vector<int16_t>(n), std::vector<int16_t>(n)};
    for (int m = 0; m < n; ++m) {
        p.time[m] = before.reads[m].time.at(r, c);
        p.err[m] = before.reads[m].err.at(r, c) * (sim.units == Units::rate ? p.time[m] : 1.0);
        p.before[m] = before.reads[m].dq.at(r, c);
        p.after[m] = after.reads[m].dq.at(r, c);
    }
    return p;
}

int sample_of(const Simulation &sim, int16_t read) { return read ? sim.reads - read : 0; }

int first_jump(const PixelRamp &p)
{
    for (size_t m = 0; m < p.after.size(); ++m)
        if ((p.after[m] & CR_FLAG) && !(p.before[m] & CR_FLAG)) return static_cast<int>(m);
    return -1;
}

// Whether the fit stitched out the jump at sample mj. Jump flags run on to
// the last read, so the stored flags show only the first stitched sample.
// When that one lies before the jump, the count of stitched samples (those
// neither used, nor spikes, nor flagged beforehand) must leave room for the
// jump: a step of 10 sigma left among the used samples would have been
// flagged in the next pass, and the passes end only when one flags nothing.
bool jump_stitched(const PixelRamp &p, int mj, int used)
{
    const int first = first_jump(p);
    if (first == mj) return true;
    if (first < 1 || first > mj) return false;
    int stitched = static_cast<int>(p.after.size()) - 1 - used;
    for (size_t m = 1; m < p.after.size(); ++m) stitched -= (p.after[m] & SPIKE_FLAG) || p.before[m];
    return stitched >= 2;
}

// A spike whose neighbour was rejected as a spike in its place. The spike
// then carries a jump flag, or stays among the two samples left, which can
// reject nothing.
bool neighbour_taken_instead(const PixelRamp &p, int m)
{
    const int last = static_cast<int>(p.after.size()) - 1;
    const bool neighbour = (p.after[m - 1] & SPIKE_FLAG) || (m < last && (p.after[m + 1] & SPIKE_FLAG));
    const long left = std::count(p.after.begin() + 1, p.after.end(), 0);
    return neighbour && ((p.after[m] & CR_FLAG) || left <= 2);
}

// The first pass's fit of a pixel, as a linear map of its samples. Samples
// are y_i = Q(t_i) + read noise, Q a Poisson process of the true rate:
// cov(y_i, y_j) = noise^2 [i = j] + rate * min(t_i, t_j). The fit is linear
// in y: slope = a.y and normalized residuals diff = R.y, so each variance is
// a quadratic form in that covariance. Index i is sample i + 1: the zeroth
// read is never fitted.
class FirstFit {
public:
    FirstFit(const PixelRamp &p, double rate, double noise)
        : t_(p.time.begin() + 1, p.time.end()), e_(p.err.begin() + 1, p.err.end()), rate_(rate), noise_(noise)
    {
        const int n = samples();
        for (int i = 0; i < n; ++i) sw_ += 1 / (e_[i] * e_[i]), tw_ += t_[i] / (e_[i] * e_[i]);
        tw_ /= sw_;
        for (int i = 0; i < n; ++i) stt_ += (t_[i] - tw_) * (t_[i] - tw_) / (e_[i] * e_[i]);
        a_.resize(n);
        // One sample is fitted by the line through the origin: slope y/t.
        for (int i = 0; i < n; ++i) a_[i] = n == 1 ? 1 / t_[0] : (t_[i] - tw_) / (e_[i] * e_[i] * stt_);
    }
    int samples() const { return static_cast<int>(t_.size()); }
    double quadratic(const std::vector<double> &h) const
    {
        double v = 0;
        for (int i = 0; i < samples(); ++i)
            for (int j = 0; j < samples(); ++j)
                v += h[i] * ((i == j ? noise_ * noise_ : 0.0) + rate_ * std::min(t_[i], t_[j])) * h[j];
        return v;
    }
    // Adds factor times row i of R: diff_i = (y_i - weighted mean of y - slope (t_i - tw)) / e_i.
    void add_residual_row(int i, double factor, std::vector<double> &h) const
    {
        for (int j = 0; j < samples(); ++j)
            h[j] += factor * ((i == j ? 1.0 : 0.0) - 1 / (e_[j] * e_[j] * sw_) - (t_[i] - tw_) * a_[j]) / e_[i];
    }
    // The rise of diff from index i - 1 to i, as a row acting on y.
    std::vector<double> rise_row(int i) const
    {
        std::vector<double> h(samples(), 0.0);
        add_residual_row(i, 1.0, h);
        add_residual_row(i - 1, -1.0, h);
        return h;
    }
    // Ratio of the slope's true scatter to the sigma the fit reports.
    double sigma_ratio() const
    {
        const double reported = samples() == 1 ? e_[0] / t_[0] : 1 / std::sqrt(stt_);
        return std::sqrt(quadratic(a_)) / reported;
    }

private:
    std::vector<double> t_, e_;
    double rate_, noise_, sw_ = 0, tw_ = 0, stt_ = 0;
    std::vector<double> a_;
};

// What the noise model predicts for a clean pixel fitted with samples 1 to
// n-1: the ratio of the slope's true scatter to the sigma the fit reports,
// and an upper bound on the chance that its first pass flags any sample.
struct Prediction {
    double sigma_ratio, false_chance;
};

Prediction predict_clean(const PixelRamp &p, double rate, double noise, double threshold)
{
    const FirstFit fit(p, rate, noise);
    const int n = fit.samples();
    // With one or two samples the line passes through them: every residual
    // is 0 and nothing can be flagged. Otherwise every flag of a first pass
    // needs one of these to exceed the threshold: diff_1 (the first fitted
    // sample meets reference 0), diff_i - diff_(i-1), or diff_(n-1) - diff_n
    // (a downward last sample).
    double chance = 0;
    for (int i = 0; n > 2 && i <= n; ++i) {
        std::vector<double> h(n, 0.0);
        if (i == 0) fit.add_residual_row(0, 1.0, h);
        else if (i < n) h = fit.rise_row(i);
        else fit.add_residual_row(n - 2, 1.0, h), fit.add_residual_row(n - 1, -1.0, h);
        const double v = fit.quadratic(h);
        if (v > 0) chance += 0.5 * std::erfc(threshold / std::sqrt(2 * v));
    }
    return {fit.sigma_ratio(), std::min(chance, 1.0)};
}

// Whether the noise can hide a jump of `size` counts at sample mj from the
// first pass of a short ramp. The first fit tilts to take up part of the
// step, so the residuals rise across it by only a fraction of its size
// (half of it with three fitted samples, the jump on the middle one). The
// jump can stay when that rise, less four standard deviations of its noise,
// does not exceed the threshold.
bool jump_hidden_by_tilt(const PixelRamp &p, int mj, double size, double rate, double noise, double threshold)
{
    if (mj < 2 || std::any_of(p.before.begin(), p.before.end(), [](int16_t d) { return d; })) return false;
    const FirstFit fit(p, rate, noise);
    const std::vector<double> h = fit.rise_row(mj - 1);
    double rise = 0;
    for (int j = mj - 1; j < fit.samples(); ++j) rise += size * h[j];
    return rise - 4 * std::sqrt(fit.quadratic(h)) <= threshold;
}

// Samples that a first pass fits: those after the zeroth read not flagged beforehand.
int fitted_at_start(const PixelRamp &p)
{
    return static_cast<int>(std::count(p.before.begin() + 1, p.before.end(), 0));
}

// Why a strong event was missed; `tilt_hides` tells whether the first fit's
// tilt can hide it (jumps only).
void explain_miss(EventScore &s, const PixelRamp &p, int m, int other, bool tilt_hides, int r, int c)
{
    const int last = static_cast<int>(p.after.size()) - 1;
    if (fitted_at_start(p) <= 2) ++s.too_few_samples;
    else if (m == 1) ++s.on_first_read;
    else if (m == last) ++s.on_last_read;
    else if (p.before[m] || p.before[m - 1] || p.before[m + 1]) ++s.on_flagged;
    else if (other && std::abs(other - m) <= 2) ++s.beside_other;
    else if (neighbour_taken_instead(p, m)) ++s.neighbour_instead;
    else if (tilt_hides) ++s.tilted_fit;
    else {
        ++s.unexplained;
        if (s.unexplained_pixels.size() < 5) s.unexplained_pixels.emplace_back(r, c);
    }
}

void score_event(EventScore &s, const PixelRamp &p, int m, double size, bool found, int other, bool tilt_hides,
                 int r, int c)
{
    ++s.injected;
    s.found += found;
    if (std::fabs(size) < STRONG_SIGMA * p.err[m]) return;
    ++s.strong;
    if (found) ++s.strong_found;
    else explain_miss(s, p, m, other, tilt_hides, r, c);
}

double normal_density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); }

// Median of |z| when z_p ~ N(0, k_p^2), and the standard error of the
// sample median over these pixels.
void predicted_median(const std::vector<double> &k, double &median, double &tolerance)
{
    auto fraction_below = [&](double m) {
        double sum = 0;
        for (double kp : k) sum += std::erf(m / (kp * std::sqrt(2.0)));
        return sum / static_cast<double>(k.size());
    };
    double lo = 0, hi = 10;
    for (int iter = 0; iter < 100; ++iter) (fraction_below((lo + hi) / 2) < 0.5 ? lo : hi) = (lo + hi) / 2;
    median = (lo + hi) / 2;
    double density = 0;
    for (double kp : k) density += 2 * normal_density(median / kp) / kp;
    density /= static_cast<double>(k.size());
    tolerance = std::sqrt(0.25 / static_cast<double>(k.size())) / density;
}

double median_of(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double rate_of(const Simulation &sim, const RunOutcome &o, int r, int c, double &sigma)
{
    const double sci = o.results.sci.at(r, c), err = o.results.err.at(r, c), time = o.results.time.at(r, c);
    if (sim.units == Units::rate) return sigma = err, sci;
    sigma = time > 0 ? err / time : 0;
    return time > 0 ? sci / time : 0;
}

}  // namespace

double Score::false_bound() const { return false_expected_max + 4 * std::sqrt(false_expected_max) + 2; }

bool Score::within_bounds() const
{
    return jumps.unexplained == 0 && spikes.unexplained == 0 && rejected_when_too_short == 0 &&
           false_detections <= false_bound() &&
           std::fabs(median_z - median_expected) <= median_tolerance;
}

Score score_run(const Simulation &sim, const Exposure &before, const Exposure &after, const RunOutcome &outcome,
                const Truth &truth)
{
    Score s;
    std::vector<double> z_clean, z_all, ratios;
    const double threshold = outcome.threshold_used;
    for (int r = 0; r < before.rows; ++r)
        for (int c = 0; c < before.cols; ++c) {
            ++s.pixels;
            const PixelRamp p = gather(sim, before, after, r, c);
            double sigma = 0;
            const double rate = rate_of(sim, outcome, r, c, sigma);
            const double z = sigma > 0 ? std::fabs(rate - truth.rate.at(r, c)) / sigma : 0;
            z_all.push_back(z);

            const int mj = sample_of(sim, truth.jump_read.at(r, c)), ms = sample_of(sim, truth.spike_read.at(r, c));
            if (mj) {
                const bool removed = jump_stitched(p, mj, outcome.results.samp.at(r, c));
                const double size = truth.jump_size.at(r, c);
                const bool hidden = jump_hidden_by_tilt(p, mj, size, truth.rate.at(r, c), sim.read_noise, threshold);
                score_event(s.jumps, p, mj, size, removed, ms, hidden, r, c);
                if (removed && mj > 1 && first_jump(p) == 1 && ms != 1) ++s.jumps.first_sample_too;
            }
            if (ms)
                score_event(s.spikes, p, ms, truth.spike_size.at(r, c), (p.after[ms] & SPIKE_FLAG) != 0, mj, false, r,
                            c);

            if (fitted_at_start(p) <= 2) {
                ++s.too_short;
                s.rejected_when_too_short += p.after != p.before;
            }
            const bool flagged_before = std::any_of(p.before.begin(), p.before.end(), [](int16_t d) { return d; });
            if (mj || ms || flagged_before) continue;
            ++s.clean;
            const Prediction pred = predict_clean(p, truth.rate.at(r, c), sim.read_noise, threshold);
            s.false_expected_max += pred.false_chance;
            const bool flagged = std::any_of(p.after.begin(), p.after.end(), [](int16_t d) { return d; });
            s.false_detections += flagged;
            if (!flagged) z_clean.push_back(z), ratios.push_back(pred.sigma_ratio);
        }
    s.fully_fitted = static_cast<long>(z_clean.size());
    s.median_z = median_of(z_clean);
    s.median_z_all = median_of(z_all);
    if (!ratios.empty()) predicted_median(ratios, s.median_expected, s.median_tolerance);
    s.median_tolerance *= 5;
    return s;
}

namespace {

void print_reason(std::FILE *out, long count, const char *reason)
{
    if (count) std::fprintf(out, "          %ld %s\n", count, reason);
}

void print_events(std::FILE *out, const char *kind, const EventScore &e, const char *on_first_read,
                  const char *on_last_read)
{
    std::fprintf(out, "%-7s injected %ld, found %ld; of them >= %g sigma: %ld, found %ld\n", kind, e.injected,
                 e.found, STRONG_SIGMA, e.strong, e.strong_found);
    if (e.strong == e.strong_found) return;
    std::fprintf(out, "        strong ones not found:\n");
    print_reason(out, e.too_few_samples,
                 "in a pixel with at most two samples to fit: the line passes through them (one sample: the line "
                 "from the origin through it), every residual is 0 and nothing can be rejected; the event stays in "
                 "the fit");
    print_reason(out, e.on_first_read, on_first_read);
    print_reason(out, e.on_last_read, on_last_read);
    print_reason(out, e.on_flagged, "on or next to a sample flagged beforehand, stitched out with it");
    print_reason(out, e.beside_other, "within two reads of another injected event");
    print_reason(out, e.neighbour_instead,
                 "whose neighbour was rejected as a spike in its place (a downward spike is measured by the rise "
                 "to its follower, a downward last sample by its fall from its predecessor), the spike then "
                 "stitched out as a jump, or left among two samples, which can reject nothing");
    print_reason(out, e.tilted_fit,
                 "in a short ramp, where the first fit tilts to take up part of the step: the residuals rise across "
                 "it by only a fraction of its size (half of it in the middle of three samples), and the noise can "
                 "keep that rise below the threshold; the jump then stays among the fitted samples");
    print_reason(out, e.unexplained, "unexplained, at (row,column):");
    for (const auto &[r, c] : e.unexplained_pixels) std::fprintf(out, "            %d,%d\n", r, c);
}

}  // namespace

void print_score(const Score &s, std::FILE *out)
{
    print_events(out, "jumps:", s.jumps,
                 "on the first read after the zeroth read: the zeroth read is never fitted, so the step only "
                 "shifts the whole fitted ramp and the slope is unaffected",
                 "on the last read: rejected as a spike, as a last read that rises is");
    if (s.jumps.first_sample_too)
        std::fprintf(out, "        %ld of the found jumps also cost the first fitted sample: the first fit, tilted "
                          "by the step, leaves its residual above the threshold against the 0 it is compared "
                          "with; the slope is unaffected\n",
                     s.jumps.first_sample_too);
    print_events(out, "spikes:", s.spikes,
                 "on the first read after the zeroth read: never tested as a spike (its predecessor, the zeroth "
                 "read, is kept out); only the jump test can take it, when its own residual exceeds the threshold",
                 "on the last read");
    if (s.too_short)
        std::fprintf(out, "pixels with at most two samples to fit, where nothing can be rejected: %ld, of them with a "
                          "rejection: %ld (bound 0)\n",
                     s.too_short, s.rejected_when_too_short);
    std::fprintf(out, "false detections: %ld of %ld clean pixels; the noise predicts at most %.1f, bound %.1f\n",
                 s.false_detections, s.clean, s.false_expected_max, s.false_bound());
    std::fprintf(out,
                 "|fitted - true rate| / sigma: median %.4f over %ld clean unflagged pixels; the noise predicts "
                 "%.4f +- %.4f (%.4f over all pixels)\n",
                 s.median_z, s.fully_fitted, s.median_expected, s.median_tolerance, s.median_z_all);
}

}  // namespace cli
