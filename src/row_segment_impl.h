// The fit of a row segment, lane by lane the same arithmetic as fitsamps.
//
// Where fitsamps skips a sample, a lane here computes a value and blends it
// away. A skipped term of a running sum becomes +0.0 added to the sum: every
// sum starts at +0.0 and, rounding to nearest, never becomes -0.0, so adding
// +0.0 leaves its bits unchanged (NaN and infinity included).
//
// A segment runs only the first pass. Its lanes that flagged something move
// to a pool, lanes of pixels from any segment, whose passes run when it is
// full: one jump would otherwise keep a whole segment of clean neighbours
// running pass after pass. A pooled pixel leaves as soon as a pass of its
// own flags nothing; free lanes compute on stale values and get no flags.
//
// Included once per lane count: the includer defines CRIDCALC_SEGMENT_LANES
// and compiles the code for the instruction set that suits that width.
// Everything here has internal linkage, so the two compilations never meet.
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "row_segment.h"

namespace cridcalc {
namespace {

constexpr int kLanes = CRIDCALC_SEGMENT_LANES;
static_assert(kLanes <= kMaxLanes, "a segment fits the scratch blocks");

// The small helpers below run in the innermost loops; a call would move
// every vector through memory.
#define CRIDCALC_LANE_INLINE inline __attribute__((always_inline))
#define CRIDCALC_LANE_INLINE_LAMBDA __attribute__((always_inline))

typedef float LaneFloats __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t LaneInts __attribute__((vector_size(kLanes * sizeof(int32_t))));
typedef int16_t LaneShorts __attribute__((vector_size(kLanes * sizeof(int16_t))));
typedef double LaneDoubles __attribute__((vector_size(kLanes * sizeof(double))));

// Planes are read and written through memcpy: a segment may start at any
// element.
template <typename Vector, typename Element>
CRIDCALC_LANE_INLINE Vector load(const Element *first)
{
    Vector v;
    std::memcpy(&v, first, sizeof v);
    return v;
}

template <typename Vector, typename Element>
CRIDCALC_LANE_INLINE void store(Element *first, const Vector &v)
{
    std::memcpy(first, &v, sizeof v);
}

CRIDCALC_LANE_INLINE LaneInts load_words(const int16_t *first)
{
    return __builtin_convertvector(load<LaneShorts>(first), LaneInts);
}

CRIDCALC_LANE_INLINE void store_words(int16_t *first, LaneInts words)
{
    store(first, __builtin_convertvector(words, LaneShorts));
}

CRIDCALC_LANE_INLINE LaneFloats splat(float v)
{
    LaneFloats lanes;
    for (int l = 0; l < kLanes; ++l) lanes[l] = v;
    return lanes;
}

// |v|, exactly: the sign bit cleared.
CRIDCALC_LANE_INLINE LaneFloats magnitude(LaneFloats v)
{
    return reinterpret_cast<LaneFloats>(reinterpret_cast<LaneInts>(v) & 0x7fffffff);
}

constexpr LaneInts kAllLanes = ~LaneInts{};

// result_value in every lane.
CRIDCALC_LANE_INLINE LaneFloats result_values(LaneFloats v)
{
    return v == v ? v : splat(std::numeric_limits<float>::quiet_NaN());
}

// Whether any lane holds a nonzero word.
CRIDCALC_LANE_INLINE bool any(LaneInts words)
{
#if defined(__AVX2__)
    if constexpr (sizeof words == sizeof(__m256i)) {
        __m256i v;
        std::memcpy(&v, &words, sizeof v);
        return !_mm256_testz_si256(v, v);
    }
#endif
#if defined(__SSE2__)
    __m128i combined = _mm_setzero_si128();
    for (size_t k = 0; k < sizeof words / sizeof(__m128i); ++k) {
        __m128i part;
        std::memcpy(&part, reinterpret_cast<const char *>(&words) + k * sizeof part, sizeof part);
        combined = _mm_or_si128(combined, part);
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi32(combined, _mm_setzero_si128())) != 0xFFFF;
#else
    int32_t combined = 0;
    for (int l = 0; l < kLanes; ++l) combined |= words[l];
    return combined != 0;
#endif
}

// (float)(1.0 / (double)(e * e)), the weight linfit gives a sample.
CRIDCALC_LANE_INLINE LaneFloats fit_weight(LaneFloats e)
{
    const LaneFloats e2 = e * e;
    return __builtin_convertvector(1.0 / __builtin_convertvector(e2, LaneDoubles), LaneFloats);
}

// (float)sqrt(1.0 / (double)sum_tt), the sigma of the slope.
LaneFloats slope_sigma(LaneFloats sum_tt)
{
    LaneDoubles v = 1.0 / __builtin_convertvector(sum_tt, LaneDoubles);
#if defined(__SSE2__)
    // Two lanes at a time: sqrtpd is correctly rounded like std::sqrt.
    for (size_t k = 0; k < sizeof v / sizeof(__m128d); ++k) {
        __m128d part;
        char *at = reinterpret_cast<char *>(&v) + k * sizeof part;
        std::memcpy(&part, at, sizeof part);
        part = _mm_sqrt_pd(part);
        std::memcpy(at, &part, sizeof part);
    }
#else
    for (int l = 0; l < kLanes; ++l) v[l] = std::sqrt(v[l]);
#endif
    return __builtin_convertvector(v, LaneFloats);
}

// One sample of every lane of the segment: the gathered values and what no
// pass changes (the fit weight 1/err^2, made once per sample), then the
// working values and residual of the current pass (the working uncertainty
// is err itself), the flag words and the pass's masks.
struct SampleLanes {
    LaneFloats sci, err, time, weight;
    LaneInts has_err;  // err != 0: a good sample with err 0 adds nothing to the fit
    LaneFloats work_sci, work_time, diff;
    LaneInts dq;
    LaneInts good;  // dq == 0 when the pass's fit was made
    LaneInts jump;  // the pass's jump test passed
};
static_assert(sizeof(SampleLanes) <= sizeof(SampleBlock), "a sample fits its block");

// A pass over clean ramps (kClean: in every lane, every sample after
// sample 0 good with a nonzero err) knows its masks without reading them;
// otherwise they are the pass's good masks, and uses also need err != 0.
template <bool kClean>
CRIDCALC_LANE_INLINE LaneInts good_in_pass(const SampleLanes *w, int i)
{
    if constexpr (kClean) return i >= 1 ? kAllLanes : LaneInts{};
    return w[i].good;
}

template <bool kClean>
CRIDCALC_LANE_INLINE LaneInts used_in_fit(const SampleLanes *w, int i)
{
    if constexpr (kClean) return i >= 1 ? kAllLanes : LaneInts{};
    return w[i].good & w[i].has_err;
}

struct SegmentRamps {
    LaneInts combined;  // OR of every stored flag word
    LaneInts zeroth;    // lanes that take the zeroth-read substitution
    bool clean;         // every sample after sample 0 good, with err != 0
};

// Float planes reach a new 64-byte line every kPrefetchStride pixels.
constexpr int kPrefetchStride = 16;
constexpr int kPrefetchAhead = 4 * kPrefetchStride;

// Gathers the segment's ramps as gather_ramp does for one pixel, and the
// per-sample fit weights. Lanes that take the zeroth read get ramps with no
// good sample, so that their fit ends after one pass; nothing of it is used.
SegmentRamps gather_segment(const Settings &s, GroupStack *stack, int r, int c0, SampleLanes *w)
{
    const int n = s.samples;
    // A segment reads 4 * n planes at once, too many streams for the
    // hardware to foresee: ask for the lines a few segments ahead.
    // Rows follow each other in a plane, so near the end of a row this
    // reaches into the start of the next; never beyond the plane.
    const int ahead = r * PLANE_COLS + c0 + kPrefetchAhead;
    const bool prefetch = c0 % kPrefetchStride == 0 && ahead < PLANE_ROWS * PLANE_COLS;
    LaneInts combined = {}, unclean = {};
    for (int m = 0; m < n; ++m) {
        const ImageGroup *group = stack_group(stack, n - 1 - m);
        if (prefetch) {
            __builtin_prefetch(&group->sci[0][0] + ahead);
            __builtin_prefetch(&group->err[0][0] + ahead);
            __builtin_prefetch(&group->time[0][0] + ahead);
            if (c0 % (2 * kPrefetchStride) == 0) __builtin_prefetch(&group->dq[0][0] + ahead);
        }
        LaneFloats value = load<LaneFloats>(&group->sci[r][c0]);
        LaneFloats sigma = load<LaneFloats>(&group->err[r][c0]);
        LaneInts word = load_words(&group->dq[r][c0]);
        const LaneFloats t = load<LaneFloats>(&group->time[r][c0]);
        apply_settings(s, m, value, sigma, word, t, combined);
        w[m].sci = value;
        w[m].err = sigma;
        w[m].dq = word;
        w[m].time = t;
        w[m].weight = fit_weight(sigma);
        w[m].has_err = sigma != 0.0f;
        if (m >= 1) unclean |= word | ~w[m].has_err;
    }

    LaneInts zeroth = {};
    if (s.zread_enabled) {
        const LaneInts stored_zeroth = load_words(&stack_group(stack, n - 1)->dq[r][c0]);
        const LaneInts trigger = load_words(&stack_group(stack, n - 2)->dq[r][c0]);
        zeroth = ((trigger & ZREAD_TRIGGER_FLAG) != 0) & ((stored_zeroth & ~PASS_FLAGS) == 0);
        for (int m = 1; m < n; ++m) w[m].dq |= zeroth & FORCED_REJECT_FLAG;
    }
    return {combined, zeroth, !any(unclean | zeroth)};
}

struct LaneFit {
    LaneFloats intercept, slope, sigma;
    LaneInts good_count;
};

// The lanes of mask hold one good sample: at a nonzero time it gives the
// line through the origin.
void fit_single_samples(int n, const SampleLanes *w, LaneInts mask, LaneFit &fit)
{
    LaneFloats x = {}, y = {}, e = {};
    for (int i = 0; i < n; ++i) {
        const LaneInts good = w[i].dq == 0;
        x = good ? w[i].work_time : x;
        y = good ? w[i].work_sci : y;
        e = good ? w[i].err : e;
    }
    const LaneInts single = mask & (x != 0.0f);
    fit.slope = single ? y / x : fit.slope;
    fit.sigma = single ? e / x : fit.sigma;
    fit.intercept = single ? 0.0f : fit.intercept;
}

// One pass's fit in every lane. The sweep that builds the working ramp
// (sample 0 marked out of the fit, good samples shifted by the steps of the
// stitched samples before them; entries of other samples are never read)
// also forms linfit's weighted sums; a second sweep forms its centred sums.
// Sample 0 is never good here, so both sweeps start at sample 1.
template <bool kClean>
LaneFit fit_pass(int n, SampleLanes *w)
{
    w[0].dq |= SPIKE_FLAG;
    w[0].work_sci = w[0].sci;
    w[0].work_time = w[0].time;
    w[0].good = LaneInts{};
    LaneFloats sci_offset = {}, time_offset = {};
    LaneInts good_count = {};
    LaneFloats sum_w = {}, sum_wx = {}, sum_wy = {};
    for (int i = 1; i < n; ++i) {
        const LaneInts word = w[i].dq;
        const LaneFloats x = w[i].time - time_offset, y = w[i].sci - sci_offset;
        w[i].work_sci = y;
        w[i].work_time = x;
        const LaneInts good = kClean ? kAllLanes : word == 0;
        w[i].good = good;
        const LaneInts stitched = kClean ? LaneInts{} : ~good & ((word & SPIKE_FLAG) == 0);
        sci_offset = stitched ? sci_offset + (w[i].sci - w[i - 1].sci) : sci_offset;
        time_offset = stitched ? time_offset + (w[i].time - w[i - 1].time) : time_offset;

        good_count -= good;
        const LaneInts used = kClean ? kAllLanes : good & w[i].has_err;
        const LaneFloats weight = w[i].weight;
        sum_w += used ? weight : 0.0f;
        sum_wx += used ? x * weight : 0.0f;
        sum_wy += used ? y * weight : 0.0f;
    }
    const LaneFloats xmean = sum_w == 0.0f ? 0.0f : sum_wx / sum_w;

    LaneFloats sum_tt = {}, slope_sum = {};
    for (int i = 1; i < n; ++i) {
        const LaneFloats x = w[i].work_time, y = w[i].work_sci, e = w[i].err;
        const LaneInts used = used_in_fit<kClean>(w, i);
        const LaneFloats t = (x - xmean) / e;
        sum_tt += used ? t * t : 0.0f;
        slope_sum += used ? (t * y) / e : 0.0f;
    }

    const LaneInts no_spread = sum_tt == 0.0f;
    const LaneFloats slope = no_spread ? 0.0f : slope_sum / sum_tt;
    const LaneFloats sigma = no_spread ? 0.0f : slope_sigma(sum_tt);
    const LaneFloats intercept =
        ((sum_w == 0.0f) | no_spread) ? 0.0f : (sum_wy - sum_wx * slope) / sum_w;

    const LaneInts none = good_count == 0;
    LaneFit fit;
    fit.slope = none ? 0.0f : slope;
    fit.sigma = none ? 0.0f : sigma;
    fit.intercept = none ? 0.0f : intercept;
    fit.good_count = good_count;
    if (any(good_count == 1)) fit_single_samples(n, w, good_count == 1, fit);
    return fit;
}

// Stores and returns the normalized residual of sample j.
template <bool kClean>
CRIDCALC_LANE_INLINE LaneFloats residual(int j, const LaneFit &fit, SampleLanes *w)
{
    const LaneInts used = used_in_fit<kClean>(w, j);
    const LaneFloats line = fit.intercept + fit.slope * w[j].work_time;
    return w[j].diff = used ? (w[j].work_sci - line) / w[j].err : 0.0f;
}

// One sweep over the residuals of the pass's fit, each formed just before
// it is first needed: RejSpikes in every lane and, side by side, RejCRs as
// it runs on the same flags. Spike flags go to the active lanes; jump flags
// only to active lanes without spike candidates, since fitsamps looks for
// jumps only in a pass without any. Returns the lanes that flagged a sample.
//
// Each difference between neighbours is formed once and tested from both
// sides: a - b > x exactly when b - a < -x, because a - b is exactly
// -(b - a). The size of a spike is only ever compared, so the sign of a
// zero size makes no difference.
template <bool kClean>
LaneInts reject_outliers(int n, float threshold, const LaneFit &fit, LaneInts active,
                         SampleLanes *w)
{
    const LaneFloats T = splat(threshold), minus_T = -T;
    LaneInts candidates = {}, chosen = {}, spiked = {};
    LaneFloats largest = {};
    auto note = [&](LaneInts passed, LaneFloats size, int i) CRIDCALC_LANE_INLINE_LAMBDA {
        candidates -= passed;
        const LaneInts larger = passed & (size > largest);
        largest = larger ? size : largest;
        chosen = larger ? i : chosen;
        spiked |= larger;
    };
    // A jump rises above the residual of the latest good sample before it,
    // or above a jump just found there.
    LaneFloats reference = {};
    LaneInts jumped = {};
    auto test_jump = [&](int i, LaneFloats residual_i) CRIDCALC_LANE_INLINE_LAMBDA {
        reference = good_in_pass<kClean>(w, i - 1) ? w[i - 1].diff : reference;
        const LaneInts jump = good_in_pass<kClean>(w, i) & (residual_i - reference > T);
        w[i].jump = jump;
        reference = jump ? residual_i : reference;
        jumped |= jump;
    };

    const LaneFloats first_residual = residual<kClean>(0, fit, w);
    if (n < 2) return LaneInts{};
    LaneInts good_before = good_in_pass<kClean>(w, 0), good_here = good_in_pass<kClean>(w, 1);
    LaneFloats residual_here = residual<kClean>(1, fit, w);
    test_jump(1, residual_here);
    LaneFloats residual_rise = residual_here - first_residual;
    LaneFloats value_rise = w[1].work_sci - w[0].work_sci;
    for (int i = 1; i + 1 < n; ++i) {
        const LaneInts good_after = good_in_pass<kClean>(w, i + 1);
        const LaneFloats residual_after = residual<kClean>(i + 1, fit, w);
        test_jump(i + 1, residual_after);
        const LaneFloats residual_next = residual_after - residual_here;
        const LaneFloats value_next = w[i + 1].work_sci - w[i].work_sci;
        const LaneInts good = good_before & good_here & good_after;
        // Either spike needs both residual steps beyond the threshold; few
        // samples pass that, and only they take the full tests.
        if (any(good & (magnitude(residual_rise) > T) & (magnitude(residual_next) > T))) {
            note(good & (residual_rise > T) & (residual_next < minus_T) &
                     (value_rise > T * w[i - 1].err) &
                     (-value_next > T * w[i + 1].err),
                 value_rise, i);
            // An interior downward spike is sized by the rise to the following sample.
            note(good & (residual_rise < minus_T) & (residual_next > T) &
                     (-value_rise > T * w[i - 1].err) &
                     (value_next > T * w[i + 1].err),
                 value_next, i);
        }
        good_before = good_here;
        good_here = good_after;
        residual_here = residual_after;
        residual_rise = residual_next;
        value_rise = value_next;
    }
    const int last = n - 1;
    const LaneInts good = good_before & good_here;
    note(good & (residual_rise > T) & (value_rise > T * w[last - 1].err), value_rise, last);
    note(good & (residual_rise < minus_T) & (-value_rise > T * w[last - 1].err),
         -value_rise, last);

    spiked &= active;
    for (int l = 0; l < kLanes; ++l) {
        if (spiked[l]) w[chosen[l]].dq[l] |= SPIKE_FLAG;
    }
    jumped &= active & (candidates == 0);
    if (any(jumped)) {
        for (int i = 1; i < n; ++i) w[i].dq |= w[i].jump & jumped & CR_FLAG;
    }
    return spiked | jumped;
}

// One pass: the fit, then the rejections. Returns the lanes that flagged a
// sample.
template <bool kClean>
LaneInts run_pass(int n, float threshold, LaneInts active, SampleLanes *w, LaneFit *fit)
{
    *fit = fit_pass<kClean>(n, w);
    return reject_outliers<kClean>(n, threshold, *fit, active, w);
}

struct LaneResults {
    LaneFloats slope, sigma, lasttime;
    LaneInts ngood;
};

// The results of the lanes whose last pass flagged nothing: its fit and
// good masks are the final ones.
LaneResults final_results(int n, const LaneFit &fit, SampleLanes *w)
{
    LaneResults res{fit.slope, fit.sigma, {}, fit.good_count};
    for (int j = 1; j < n; ++j) res.lasttime = w[j].good ? w[j].work_time : res.lasttime;
    w[0].dq &= ~SPIKE_FLAG;
    return res;
}

// What the output group receives for each lane fitted.
struct LaneOutput {
    LaneFloats sci, err, time;
    LaneInts dq, samp;
};

CRIDCALC_LANE_INLINE LaneOutput fitted_output(const Settings &s, LaneInts combined,
                                             LaneResults res)
{
    if (s.data_units == UNITS_COUNTS) {
        res.slope = res.slope * res.lasttime;
        res.sigma = res.sigma * res.lasttime;
    }
    return {result_values(res.slope), result_values(res.sigma), result_values(res.lasttime),
            res.ngood > 0 ? combined & PASS_FLAGS : combined, res.ngood};
}

void write_results(const Settings &s, GroupStack *stack, ImageGroup *out, int r, int c0,
                   const SegmentRamps &ramps, const LaneResults &res)
{
    LaneOutput o = fitted_output(s, ramps.combined, res);
    if (s.zread_enabled) {
        const ImageGroup *zeroth = stack_group(stack, s.samples - 1);
        const LaneInts z = ramps.zeroth;
        o.sci = z ? load<LaneFloats>(&zeroth->sci[r][c0]) : o.sci;
        o.err = z ? load<LaneFloats>(&zeroth->err[r][c0]) : o.err;
        o.dq = z ? load_words(&zeroth->dq[r][c0]) : o.dq;
        o.samp = z ? 1 : o.samp;
        o.time = z ? splat(s.zread_time) : o.time;
    }
    store(&out->sci[r][c0], o.sci);
    store(&out->err[r][c0], o.err);
    store_words(&out->dq[r][c0], o.dq);
    store_words(&out->samp[r][c0], o.samp);
    store(&out->time[r][c0], o.time);
}

// Carries CR_FLAG to the end of each ramp and hands mark the rejection bits
// of the lanes of marked, sample by sample, for the stored words.
template <typename Mark>
CRIDCALC_LANE_INLINE void mark_rejections(int n, const SampleLanes *w, LaneInts marked, Mark mark)
{
    const LaneInts bits = marked & (CR_FLAG | SPIKE_FLAG);
    LaneInts carried = {};
    for (int m = 0; m < n; ++m) {
        carried |= w[m].dq & CR_FLAG;
        const LaneInts rejected = (w[m].dq | carried) & bits;
        if (any(rejected)) mark(n - 1 - m, rejected);
    }
}

// Lane `to` of the pool takes lane `from` of w: what the passes read of it.
void move_lane(int n, const SampleLanes *w, int from, SampleLanes *pool, int to)
{
    for (int m = 0; m < n; ++m) {
        const auto move = [&](auto SampleLanes::*vector) CRIDCALC_LANE_INLINE_LAMBDA {
            static_assert(sizeof(w[m].*vector) == kLanes * 4, "lanes of four bytes");
            std::memcpy(reinterpret_cast<char *>(&(pool[m].*vector)) + 4 * to,
                        reinterpret_cast<const char *>(&(w[m].*vector)) + 4 * from, 4);
        };
        move(&SampleLanes::sci);
        move(&SampleLanes::err);
        move(&SampleLanes::time);
        move(&SampleLanes::weight);
        move(&SampleLanes::has_err);
        move(&SampleLanes::dq);
    }
}

constexpr unsigned kFullPool = (1u << kLanes) - 1;

// One pass over the pooled pixels; those whose pass flagged nothing get
// their results and input flags and leave the pool.
void pool_pass(const Settings &s, GroupStack *stack, ImageGroup *out, SegmentWork &work)
{
    const int n = s.samples;
    SampleLanes *w = reinterpret_cast<SampleLanes *>(work.pool.data());
    LaneInts pooled = {}, combined = {};
    for (int l = 0; l < kLanes; ++l) {
        pooled[l] = work.pooled_lanes >> l & 1 ? ~0 : 0;
        combined[l] = work.pooled[l].combined;
    }
    LaneFit fit;
    const LaneInts done = pooled & ~run_pass<false>(n, s.threshold, pooled, w, &fit);
    if (!any(done)) return;

    const LaneOutput o = fitted_output(s, combined, final_results(n, fit, w));
    for (int l = 0; l < kLanes; ++l) {
        if (!done[l]) continue;
        const int r = work.pooled[l].r, c = work.pooled[l].c;
        out->sci[r][c] = o.sci[l];
        out->err[r][c] = o.err[l];
        out->dq[r][c] = static_cast<int16_t>(o.dq[l]);
        out->samp[r][c] = static_cast<int16_t>(o.samp[l]);
        out->time[r][c] = o.time[l];
        work.pooled_lanes &= ~(1u << l);
    }
    mark_rejections(n, w, done, [&](int g, LaneInts rejected) CRIDCALC_LANE_INLINE_LAMBDA {
        for (int l = 0; l < kLanes; ++l) {
            const PooledPixel &p = work.pooled[l];
            if (rejected[l]) stack_group(stack, g)->dq[p.r][p.c] |= rejected[l];
        }
    });
}

// Moves the lanes of mask into free lanes of the pool, running its passes
// whenever it is full.
void pool_lanes(const Settings &s, GroupStack *stack, ImageGroup *out, int r, int c0,
                const SegmentRamps &ramps, LaneInts mask, const SampleLanes *w,
                SegmentWork &work)
{
    SampleLanes *pool = reinterpret_cast<SampleLanes *>(work.pool.data());
    for (int l = 0; l < kLanes; ++l) {
        if (!mask[l]) continue;
        const int free_lane = __builtin_ctz(~work.pooled_lanes);
        move_lane(s.samples, w, l, pool, free_lane);
        work.pooled[free_lane] = {r, c0 + l, ramps.combined[l]};
        work.pooled_lanes |= 1u << free_lane;
        while (work.pooled_lanes == kFullPool) pool_pass(s, stack, out, work);
    }
}

// The first pass of fitsamps in every lane. The lanes it finishes get their
// results and input flags; the others continue in the pool. Only the first
// pass can be clean: a pass that flagged nothing is the last.
void fit_row_segment(const Settings &s, GroupStack *stack, ImageGroup *out, int r, int c0,
                     SegmentWork &scratch)
{
    const int n = s.samples;
    SampleLanes *w = reinterpret_cast<SampleLanes *>(scratch.samples.data());
    const SegmentRamps ramps = gather_segment(s, stack, r, c0, w);
    LaneFit fit;
    const LaneInts active = ramps.clean ? run_pass<true>(n, s.threshold, kAllLanes, w, &fit)
                                        : run_pass<false>(n, s.threshold, kAllLanes, w, &fit);
    write_results(s, stack, out, r, c0, ramps, final_results(n, fit, w));
    mark_rejections(n, w, ~(ramps.zeroth | active),
                    [&](int g, LaneInts rejected) CRIDCALC_LANE_INLINE_LAMBDA {
                        int16_t *stored = &stack_group(stack, g)->dq[r][c0];
                        store_words(stored, load_words(stored) | rejected);
                    });
    if (any(active)) pool_lanes(s, stack, out, r, c0, ramps, active, w, scratch);
}

void finish_pool(const Settings &s, GroupStack *stack, ImageGroup *out, SegmentWork &work)
{
    while (work.pooled_lanes != 0) pool_pass(s, stack, out, work);
}

}  // namespace
}  // namespace cridcalc
