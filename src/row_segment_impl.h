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
// Most segments are clean: every sample after sample 0 good, with an
// uncertainty. Their first pass knows its masks, so the gather forms the
// fit's weighted sums as it reads the planes, and the rejection tests are
// formed from the residuals in the same sweep that makes them; only a
// segment in which some pair of residual steps could make a spike takes the
// full spike tests. Segments of other ramps, and the pool, take the general
// pass. Ramps of two samples have a path of their own: only sample 1 can be
// fitted, by the line through the origin.
//
// The gather of the next segment of the row runs, sample by sample, inside
// the centred sums of a clean segment, whose divisions leave the load and
// store units idle. A segment's inputs are thus read before the segment
// before it has written its results and marks; those go to its own and to
// pooled pixels, never to the next segment's.
//
// Where each rule of fitsamps (rampfit.cpp) is expressed here:
//   samples 1..reject_first rejected   forced_reject (settings.h), in
//                                      SegmentGather::finish and
//                                      fit_two_sample_segment
//   stored flags, stitching            the gather (stored_flags), fit_pass
//   jump test (RejCRs)                 reject_outliers (general pass),
//                                      clean_first_pass, fit_two_sample_segment
//   spike tests (RejSpikes)            scan_interior_spikes, scan_last_spike;
//                                      the largest chosen in reject_spikes
//   gates in front of the spike tests  residual steps beyond the threshold
//                                      (reject_outliers, clean_first_pass),
//                                      the range of value falls
//                                      (first_value_fall, last_value_fall),
//                                      peaks and valleys (scan_interior_spikes)
//   CR_FLAG to the end of the ramp     mark_segment, pool_pass
// The vector primitives are in lane_vectors.h.
//
// Included once per lane count: the includer defines CRIDCALC_SEGMENT_LANES
// and compiles the code for the instruction set that suits that width.
// Everything here has internal linkage, so the two compilations never meet.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "block_view.h"
#include "row_segment.h"

namespace cridcalc {
namespace {

#include "lane_vectors.h"

// One sample of every lane of the segment: the gathered values and flag
// words, then the working values and residual of the current pass (the
// working uncertainty is err itself) and the pass's masks. A pooled lane
// takes the first four along.
struct SampleLanes {
    LaneFloats sci, err, time;
    LaneInts dq;
    LaneFloats work_sci, work_time, diff;
    LaneInts good;  // dq == 0 when the pass's fit was made
    LaneInts jump;  // the pass's jump test passed
    LaneInts marks;  // the bits that marking ORs into the stored word
};
static_assert(sizeof(SampleLanes) <= sizeof(SampleBlock), "a sample fits its block");

// A sample that enters the fit: good, with an uncertainty.
CRIDCALC_LANE_INLINE LaneInts used_in_fit(const SampleLanes &sample)
{
    return sample.good & (sample.err != 0.0f);
}

struct LaneFit {
    LaneFloats intercept, slope, sigma;
    LaneInts good_count;
};

// linfit's slope, its sigma and the intercept from the sums of the fit:
// zeros where the centred times have no spread, an intercept of 0 also
// where no sample has weight.
CRIDCALC_LANE_INLINE void finish_fit(LaneFloats sum_w, LaneFloats sum_wx, LaneFloats sum_wy,
                                    LaneFloats sum_tt, LaneFloats slope_sum, LaneFit &fit)
{
    const LaneInts no_spread = sum_tt == 0.0f;
    fit.slope = no_spread ? 0.0f : slope_sum / sum_tt;
    fit.sigma = no_spread ? 0.0f : slope_sigma(sum_tt);
    fit.intercept = ((sum_w == 0.0f) | no_spread) ? 0.0f : (sum_wy - sum_wx * fit.slope) / sum_w;
}

// ---------------------------------------------------------------------------
// Gathering.

struct SegmentRamps {
    LaneInts combined;     // OR of every stored flag word
    LaneInts zeroth;       // lanes that take the zeroth-read substitution
    LaneInts stored_jump;  // CR_FLAG where some stored word has it
    bool clean;            // every lane but the zeroth ones: samples after 0 good, err != 0
};

// linfit's weighted sums over samples 1 .. n-1 unshifted, in that order:
// the first pass's sums wherever the segment is clean.
struct CleanSums {
    LaneFloats w, wx, wy;
};

// What the ramps of a segment being fitted and of the next, gathered
// alongside, may take of the first-level cache (32 KB on the development
// machine), leaving room for the pool's.
constexpr std::size_t kAlongsideBytes = 24 * 1024;

// Float planes reach a new 64-byte line every kPrefetchStride pixels.
constexpr int kPrefetchStride = 16;
constexpr int kPrefetchAhead = 8 * kPrefetchStride;

// Lanes that take their result from the zeroth read.
CRIDCALC_LANE_INLINE LaneInts zeroth_read_lanes(const Settings &s, const BlockView &v, int r, int c0)
{
    if (!zread_enabled(s)) return LaneInts{};
    return zeroth_read_words(load_words(v.dq.at(0, r, c0)), load_words(v.dq.at(1, r, c0)));
}

// One plane of a segment's gather: the segment's first element and the
// element to prefetch, both in read 0, and the step from read to read.
template <typename T>
struct PlaneCursor {
    const char *first, *ahead;
    std::ptrdiff_t read_stride;

    PlaneCursor(const ReadPlanes<T> &planes, int r, int c0, int ahead_r, int ahead_c)
        : first(reinterpret_cast<const char *>(planes.at(0, r, c0))),
          ahead(reinterpret_cast<const char *>(planes.at(0, ahead_r, ahead_c))),
          read_stride(planes.read_stride)
    {
    }
    const T *at(int m, std::ptrdiff_t stride) const { return reinterpret_cast<const T *>(first + m * stride); }
    const char *ahead_at(int m, std::ptrdiff_t stride) const { return ahead + m * stride; }
};

struct SegmentCursors {
    PlaneCursor<float> sci, err, time;
    PlaneCursor<int16_t> dq;

    // Whether the three float planes step from read to read alike (records
    // always, arrays mostly): one offset then reaches all three.
    bool shared_stride() const
    {
        return err.read_stride == sci.read_stride && time.read_stride == sci.read_stride;
    }
};

// How a segment's gather reads its planes, as compile-time constants:
// kPrefetch 1 asks for the float planes' lines several segments ahead, 2
// for the flag words' too; kShared, the float planes take one read stride,
// so that the sweep steps a single offset for them.
template <int kPrefetchKind, bool kSharedStride>
struct GatherKind {
    static constexpr int kPrefetch = kPrefetchKind;
    static constexpr bool kShared = kSharedStride;
};

// Reads sample m of the segment (planes are read once, here), with its fit
// weight, as Kind says. Lines are asked into the second-level cache
// (locality 2): asked into the first, the gather took about twice as long
// (docs/performance.md).
template <bool kRate, typename Kind>
CRIDCALC_LANE_INLINE LaneFloats gather_sample(const SegmentCursors &planes, int m, SampleLanes &sample,
                                              LaneInts &combined)
{
    const std::ptrdiff_t sci_stride = planes.sci.read_stride;
    const std::ptrdiff_t err_stride = Kind::kShared ? sci_stride : planes.err.read_stride;
    const std::ptrdiff_t time_stride = Kind::kShared ? sci_stride : planes.time.read_stride;
    if constexpr (Kind::kPrefetch >= 1) {
        __builtin_prefetch(planes.sci.ahead_at(m, sci_stride), 0, 2);
        __builtin_prefetch(planes.err.ahead_at(m, err_stride), 0, 2);
        __builtin_prefetch(planes.time.ahead_at(m, time_stride), 0, 2);
    }
    if constexpr (Kind::kPrefetch >= 2) __builtin_prefetch(planes.dq.ahead_at(m, planes.dq.read_stride), 0, 2);
    LaneFloats value = load<LaneFloats>(planes.sci.at(m, sci_stride));
    LaneFloats sigma = load<LaneFloats>(planes.err.at(m, err_stride));
    LaneInts word = load_words(planes.dq.at(m, planes.dq.read_stride));
    const LaneFloats t = load<LaneFloats>(planes.time.at(m, time_stride));
    if constexpr (kRate) to_counts(t, value, sigma);
    stored_flags(word, combined);
    sample.sci = value;
    sample.err = sigma;
    sample.time = t;
    sample.dq = word;
    return fit_weight(sigma);
}

// A segment's gather as gather_ramp does it for one pixel, earliest sample
// first, one sample per step, so that it can run inside the sweep of
// another segment's fit (centred_sums_gathering). It forms the clean sums
// on the way (stored flags and missing uncertainties make a lane unclean).
// The zeroth-read lanes are gathered like the others: nothing of their fit
// is used, and they take no flags.
// Where a segment prefetches: kPrefetchAhead pixels on along its row, or
// as far into the next row of the block; nowhere beyond the block.
struct PrefetchPlace {
    int r, c;
    bool inside;

    PrefetchPlace(const BlockView &v, int r0, int c0) : r(r0), c(c0 + kPrefetchAhead)
    {
        if (c >= v.cols) c -= v.cols, ++r;
        inside = r < v.rows && c < v.cols;
        if (!inside) r = r0, c = c0;
    }
};

struct SegmentGather {
    PrefetchPlace place;
    SegmentCursors planes;
    int prefetch;  // GatherKind's kPrefetch
    LaneInts zeroth;
    LaneInts first_word = {};  // sample 0's stored word
    LaneInts later = {};       // OR of the stored words after sample 0
    LaneFloats sum_w = {}, sum_wx = {}, sum_wy = {};

    CRIDCALC_LANE_INLINE SegmentGather(const Settings &s, const BlockView &v, int r, int c0)
        : place(v, r, c0),
          planes{{v.sci, r, c0, place.r, place.c},
                 {v.err, r, c0, place.r, place.c},
                 {v.time, r, c0, place.r, place.c},
                 {v.dq, r, c0, place.r, place.c}},
          // A segment reads 4 * n planes at once, too many streams for the
          // hardware to foresee: ask for the lines several segments ahead.
          prefetch(!v.prefetch || c0 % kPrefetchStride != 0 || !place.inside ? 0
                   : c0 % (2 * kPrefetchStride) != 0          ? 1
                                                              : 2),
          zeroth(zeroth_read_lanes(s, v, r, c0))
    {
    }

    // Sample m into sample; sample 0 first.
    template <bool kRate, typename Kind>
    CRIDCALC_LANE_INLINE void step(int m, SampleLanes &sample)
    {
        const LaneFloats weight = gather_sample<kRate, Kind>(planes, m, sample, m == 0 ? first_word : later);
        if (m == 0) return;
        // x - 0 and y - 0 are x and y (for -0 too), as fit_pass forms
        // them with no stitched sample before.
        sum_w += weight;
        sum_wx += sample.time * weight;
        sum_wy += sample.sci * weight;
    }

    template <bool kRate, typename Kind>
    CRIDCALC_LANE_INLINE void all(int n, SampleLanes *w)
    {
        step<kRate, Kind>(0, w[0]);
        for (int m = 1; m < n; ++m) step<kRate, Kind>(m, w[m]);
    }

    // f(kind) with this gather's GatherKind.
    template <typename F>
    CRIDCALC_LANE_INLINE auto with_kind(F f) const
    {
        if (planes.shared_stride()) {
            switch (prefetch) {
            case 0: return f(GatherKind<0, true>{});
            case 1: return f(GatherKind<1, true>{});
            default: return f(GatherKind<2, true>{});
            }
        }
        switch (prefetch) {
        case 0: return f(GatherKind<0, false>{});
        case 1: return f(GatherKind<1, false>{});
        default: return f(GatherKind<2, false>{});
        }
    }

    // The lanes with a sample after sample 0 without an uncertainty. Its
    // weight is 1 / 0 = +inf, and a sum of weights (each +0 or more, or
    // NaN) that meets +inf stays +inf or NaN: a lane whose weights sum to a
    // finite value has none, so only lanes of other sums are looked at.
    LaneInts without_sigma(int n, const SampleLanes *w) const
    {
        const LaneInts finite = magnitude(sum_w) <= std::numeric_limits<float>::max();
        if (!any(~finite)) return LaneInts{};
        LaneInts none = {};
        for (int m = 1; m < n; ++m) none |= w[m].err == 0.0f;
        return none;
    }

    // After the last step: the forced rejections, the ramps and the sums.
    SegmentRamps finish(const Settings &s, SampleLanes *w, CleanSums &sums)
    {
        // A stored word after sample 0 with anything but pass-through bits
        // makes a lane unclean (the OR of the words' stored bits is the
        // stored bits of their OR).
        LaneInts unclean = (later & ~PASS_FLAGS) | without_sigma(s.samples, w);
        // Samples 1 .. reject_first are rejected on request (sample 0 never).
        for (int m = 1; m < s.samples && forced_reject(s, m); ++m) {
            w[m].dq |= FORCED_REJECT_FLAG;
            unclean = kAllLanes;
        }
        sums = {sum_w, sum_wx, sum_wy};
        const LaneInts combined = first_word | later;
        // A stored jump flag anywhere may carry on into later stored words.
        return {combined, zeroth, combined & CR_FLAG, !any(unclean & ~zeroth)};
    }
};

// Gathers a segment's ramps and the clean sums.
template <bool kRate>
SegmentRamps gather_segment(const Settings &s, const BlockView &v, int r, int c0, SampleLanes *w,
                            CleanSums &sums)
{
    SegmentGather gather(s, v, r, c0);
    gather.with_kind([&](auto kind) CRIDCALC_LANE_INLINE_LAMBDA { gather.all<kRate, decltype(kind)>(s.samples, w); });
    return gather.finish(s, w, sums);
}

// ---------------------------------------------------------------------------
// Rejection tests shared by every pass.

// Spike tests of RejSpikes in every lane over the residuals and values of
// the pass, noting every candidate and the largest. A pass over clean ramps
// (kClean: every sample after sample 0 good, working values the gathered
// ones) knows its masks without reading them.
//
// Each difference between neighbours is formed once and tested from both
// sides: a - b > x exactly when b - a < -x, because a - b is exactly
// -(b - a). The size of a spike is only ever compared, so the sign of a
// zero size makes no difference.
struct SpikeScan {
    LaneInts candidates = {}, chosen = {}, spiked = {};
    LaneFloats largest = {};

    CRIDCALC_LANE_INLINE void note(LaneInts passed, LaneFloats size, int i)
    {
        candidates -= passed;
        const LaneInts larger = passed & (size > largest);
        largest = larger ? size : largest;
        chosen = larger ? i : chosen;
        spiked |= larger;
    }
};

template <bool kClean>
CRIDCALC_LANE_INLINE LaneInts good_in_pass(const SampleLanes *w, int i)
{
    if constexpr (kClean) return i >= 1 ? kAllLanes : LaneInts{};
    return w[i].good;
}

template <bool kClean>
CRIDCALC_LANE_INLINE LaneFloats value_in_pass(const SampleLanes *w, int i)
{
    if constexpr (kClean) return w[i].sci;
    return w[i].work_sci;
}

// Whether both samples of step j, from sample j - 1 to sample j, are good
// (after sample 0 in a clean ramp, always).
template <bool kClean>
CRIDCALC_LANE_INLINE LaneInts good_step(const SampleLanes *w, int j)
{
    if constexpr (kClean) return kAllLanes;
    return w[j - 1].good & w[j].good;
}

// Whether the value of some lane falls at step j, from sample j - 1 to
// sample j, between good samples, by more than T times the uncertainty of
// either: -rise > T * e exactly when rise < (-T) * e (negation is exact,
// also of a product, and a NaN fails both). Either interior test needs
// such a fall: an upward spike at i falls to i + 1 by more than T times
// err[i + 1], a downward one falls from i - 1 by more than T times
// err[i - 1]. A jump tilts the fit, which makes peaks and valleys of the
// residuals, but the values keep rising; spikes, and noise beyond the
// threshold, fall.
template <bool kClean>
CRIDCALC_LANE_INLINE bool value_falls(const SampleLanes *w, int j, LaneFloats minus_T)
{
    const LaneFloats rise = value_in_pass<kClean>(w, j) - value_in_pass<kClean>(w, j - 1);
    const LaneInts falls = (rise < minus_T * w[j].err) | (rise < minus_T * w[j - 1].err);
    return any(falls & good_step<kClean>(w, j));
}

// The first step at which value_falls, or n. A clean ramp's candidates
// start at sample 2 (sample 1 follows sample 0, which is never good), and
// so do the falls they need.
template <bool kClean>
CRIDCALC_LANE_INLINE int first_value_fall(int n, LaneFloats minus_T, const SampleLanes *w)
{
    int j = kClean ? 2 : 1;
    while (j < n && !value_falls<kClean>(w, j, minus_T)) ++j;
    return j;
}

// The last step after first at which value_falls, or first.
template <bool kClean>
CRIDCALC_LANE_INLINE int last_value_fall(int n, LaneFloats minus_T, const SampleLanes *w, int first)
{
    int j = n - 1;
    while (j > first && !value_falls<kClean>(w, j, minus_T)) --j;
    return j;
}

// The interior tests, samples 1 .. n-2 in order, over the samples that the
// falls of the values allow to be candidates: from the first fall less one
// to the last (to n - 2 in a clean ramp, where the search for the last
// costs more than it saves). Reads no sample beyond n - 1 (n >= 2).
template <bool kClean>
void scan_interior_spikes(int n, LaneFloats T, const SampleLanes *w, SpikeScan &scan)
{
    const LaneFloats minus_T = -T;
    const int first_fall = first_value_fall<kClean>(n, minus_T, w);
    if (first_fall == n) return;
    const int start = std::max(kClean ? 2 : 1, first_fall - 1);
    const int end = kClean ? n - 2 : std::min(n - 2, last_value_fall<kClean>(n, minus_T, w, first_fall));
    LaneInts good_before = good_in_pass<kClean>(w, start - 1);
    LaneInts good_here = good_in_pass<kClean>(w, start);
    LaneFloats residual_rise = w[start].diff - w[start - 1].diff;
    LaneFloats value_rise = value_in_pass<kClean>(w, start) - value_in_pass<kClean>(w, start - 1);
    for (int i = start; i <= end; ++i) {
        const LaneInts good_after = good_in_pass<kClean>(w, i + 1);
        const LaneFloats residual_next = w[i + 1].diff - w[i].diff;
        const LaneFloats value_next = value_in_pass<kClean>(w, i + 1) - value_in_pass<kClean>(w, i);
        const LaneInts good = good_before & good_here & good_after;
        // Either spike needs its two residual steps beyond the threshold in
        // opposite directions (a peak or a valley); few samples are one,
        // and only they take the full tests.
        const LaneInts peak = (residual_rise > T) & (residual_next < minus_T);
        const LaneInts valley = (residual_rise < minus_T) & (residual_next > T);
        if (any(good & (peak | valley))) {
            const LaneInts up = good & peak & (value_rise > T * w[i - 1].err) &
                                (-value_next > T * w[i + 1].err);
            const LaneInts down = good & valley & (-value_rise > T * w[i - 1].err) &
                                  (value_next > T * w[i + 1].err);
            // The steps of a tilted ramp make peaks and valleys whose values
            // rise on both sides; no lane is a candidate then.
            if (any(up | down)) {
                scan.note(up, value_rise, i);
                // An interior downward spike is sized by the rise to the following sample.
                scan.note(down, value_next, i);
            }
        }
        good_before = good_here;
        good_here = good_after;
        residual_rise = residual_next;
        value_rise = value_next;
    }
}

// The last sample's tests, which come after every interior one.
template <bool kClean>
CRIDCALC_LANE_INLINE void scan_last_spike(int n, LaneFloats T, const SampleLanes *w,
                                          SpikeScan &scan)
{
    if (n < 2) return;
    const int last = n - 1;
    const LaneInts good = good_in_pass<kClean>(w, last - 1) & good_in_pass<kClean>(w, last);
    const LaneFloats residual_rise = w[last].diff - w[last - 1].diff;
    const LaneFloats value_rise = value_in_pass<kClean>(w, last) - value_in_pass<kClean>(w, last - 1);
    const LaneFloats margin = T * w[last - 1].err;
    scan.note(good & (residual_rise > T) & (value_rise > margin), value_rise, last);
    scan.note(good & (residual_rise < -T) & (-value_rise > margin), -value_rise, last);
}

// RejSpikes in every lane: the interior tests, then the last sample's,
// needed only where the gate says that some lane has two residual steps
// beyond the threshold around a sample (the interior tests need both, the
// last sample's its one). Flags the chosen spike of the lanes of active
// and returns those lanes; takes the lanes with candidates out of jumped,
// since fitsamps looks for jumps only in a pass without any.
template <bool kClean>
CRIDCALC_LANE_INLINE LaneInts reject_spikes(int n, LaneFloats T, LaneInts gate, LaneInts active,
                                            SampleLanes *w, LaneInts &jumped)
{
    if (!any(gate)) return LaneInts{};
    SpikeScan scan;
    scan_interior_spikes<kClean>(n, T, w, scan);
    scan_last_spike<kClean>(n, T, w, scan);
    const LaneInts spiked = scan.spiked & active;
    int32_t chosen[kLanes];
    store(chosen, scan.chosen);
    for (uint64_t bits = lane_bits(spiked); bits != 0; bits &= bits - 1) {
        const int l = lowest_lane(bits);
        w[chosen[l]].dq[l] |= SPIKE_FLAG;
    }
    jumped &= scan.candidates == 0;
    return spiked;
}

// ---------------------------------------------------------------------------
// The general pass, for any flags: the pool's passes and segments that are
// not clean.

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
        const LaneInts good = word == 0;
        w[i].good = good;
        const LaneInts stitched = ~good & ((word & SPIKE_FLAG) == 0);
        sci_offset = stitched ? sci_offset + (w[i].sci - w[i - 1].sci) : sci_offset;
        time_offset = stitched ? time_offset + (w[i].time - w[i - 1].time) : time_offset;

        good_count -= good;
        const LaneInts used = used_in_fit(w[i]);
        const LaneFloats weight = fit_weight(w[i].err);
        sum_w += used ? weight : 0.0f;
        sum_wx += used ? x * weight : 0.0f;
        sum_wy += used ? y * weight : 0.0f;
    }
    const LaneFloats xmean = sum_w == 0.0f ? 0.0f : sum_wx / sum_w;

    LaneFloats sum_tt = {}, slope_sum = {};
    for (int i = 1; i < n; ++i) {
        const LaneFloats x = w[i].work_time, y = w[i].work_sci, e = w[i].err;
        const LaneInts used = used_in_fit(w[i]);
        const LaneFloats t = (x - xmean) / e;
        sum_tt += used ? t * t : 0.0f;
        slope_sum += used ? (t * y) / e : 0.0f;
    }

    LaneFit fit;
    finish_fit(sum_w, sum_wx, sum_wy, sum_tt, slope_sum, fit);
    const LaneInts none = good_count == 0;
    fit.slope = none ? 0.0f : fit.slope;
    fit.sigma = none ? 0.0f : fit.sigma;
    fit.intercept = none ? 0.0f : fit.intercept;
    fit.good_count = good_count;
    if (any(good_count == 1)) fit_single_samples(n, w, good_count == 1, fit);
    return fit;
}

// The residuals of the pass's fit, and RejCRs as it runs on the same
// flags; then RejSpikes, in the segments where some lane has a pair of
// residual steps that could make a spike. Spike flags go to the active
// lanes; jump flags only to active lanes without spike candidates, since
// fitsamps looks for jumps only in a pass without any. Returns the lanes
// that flagged a sample.
LaneInts reject_outliers(int n, float threshold, const LaneFit &fit, LaneInts active,
                         SampleLanes *w)
{
    const LaneFloats T = splat(threshold);
    // A jump rises above the residual of the latest good sample before it,
    // or above a jump just found there.
    LaneFloats reference = {}, previous = {};
    LaneInts jumped = {}, gate = {}, step_before = {};
    w[0].diff = LaneFloats{};  // sample 0 is never good
    for (int i = 1; i < n; ++i) {
        const LaneInts used = used_in_fit(w[i]);
        const LaneFloats line = fit.intercept + fit.slope * w[i].work_time;
        const LaneFloats residual = used ? (w[i].work_sci - line) / w[i].err : 0.0f;
        w[i].diff = residual;
        reference = w[i - 1].good ? previous : reference;
        const LaneInts jump = w[i].good & (residual - reference > T);
        w[i].jump = jump;
        reference = jump ? residual : reference;
        jumped |= jump;
        // A spike test of sample i - 1 needs both of its residual steps
        // beyond the threshold, between good samples.
        const LaneInts step = w[i - 1].good & w[i].good & (magnitude(residual - previous) > T);
        gate |= step_before & step;
        step_before = step;
        previous = residual;
    }
    gate |= step_before;  // the last sample's tests need its one step

    jumped &= active;
    const LaneInts spiked = reject_spikes<false>(n, T, gate, active, w, jumped);
    if (any(jumped)) {
        for (int i = 1; i < n; ++i) w[i].dq |= w[i].jump & jumped & CR_FLAG;
    }
    return spiked | jumped;
}

// One pass: the fit, then the rejections. Returns the lanes that flagged a
// sample.
LaneInts run_pass(int n, float threshold, LaneInts active, SampleLanes *w, LaneFit *fit)
{
    *fit = fit_pass(n, w);
    return reject_outliers(n, threshold, *fit, active, w);
}

struct LaneResults {
    LaneFloats slope, sigma, lasttime;
    LaneInts ngood;
};

// The results of the lanes whose last general pass flagged nothing: its fit
// and good masks are the final ones.
LaneResults final_results(int n, const LaneFit &fit, SampleLanes *w)
{
    LaneResults res{fit.slope, fit.sigma, {}, fit.good_count};
    for (int j = 1; j < n; ++j) res.lasttime = w[j].good ? w[j].work_time : res.lasttime;
    w[0].dq &= ~SPIKE_FLAG;
    return res;
}

// ---------------------------------------------------------------------------
// The first pass of a clean segment.

// linfit's centred sums over samples 1 .. n-1 of a clean segment.
struct CentredSums {
    LaneFloats tt, slope;
};

// The centred sums; gather_next(m), called for every m in order, gathers
// sample m of the next segment alongside.
template <typename GatherStep>
CRIDCALC_LANE_INLINE CentredSums clean_centred_sums(int n, const CleanSums &sums,
                                                    const SampleLanes *w, GatherStep gather_next)
{
    const LaneFloats xmean = sums.w == 0.0f ? 0.0f : sums.wx / sums.w;
    CentredSums centred = {};
    // Sample 0 of the next segment first, so that the loop knows that its
    // samples are later ones.
    gather_next(0);
    for (int i = 1; i < n; ++i) {
        gather_next(i);
        const LaneFloats t = (w[i].time - xmean) / w[i].err;
        centred.tt += t * t;
        centred.slope += (t * w[i].sci) / w[i].err;
    }
    return centred;
}

// The centred sums, gathering alongside the segment at column c0 of row r
// into w_next, as gather_segment does; its ramps and clean sums go to
// next_ramps and next_sums. The gather lives here, not in the caller, so
// that its running sums stay in registers.
template <bool kRate>
CentredSums centred_sums_gathering(const Settings &s, const BlockView &v, int r, int c0,
                                   const CleanSums &sums, const SampleLanes *w,
                                   SampleLanes *w_next, SegmentRamps &next_ramps,
                                   CleanSums &next_sums)
{
    const int n = s.samples;
    SegmentGather next(s, v, r, c0);
    const CentredSums centred =
        next.with_kind([&](auto kind) CRIDCALC_LANE_INLINE_LAMBDA {
            return clean_centred_sums(n, sums, w, [&](int m) CRIDCALC_LANE_INLINE_LAMBDA {
                next.step<kRate, decltype(kind)>(m, w_next[m]);
            });
        });
    next_ramps = next.finish(s, w_next, next_sums);
    return centred;
}

// fit_pass and reject_outliers where every sample after sample 0 is good
// with an uncertainty, nothing stitched: the working values are the
// gathered ones, and the weighted sums come from the gather. The jump test
// of sample i compares its residual with that of sample i - 1 (with 0 for
// sample 1: sample 0 is out of the fit and its residual is 0), which is
// the residual step the spike tests take too. The good masks are not
// written: nothing reads them before a general pass makes them anew.
LaneInts clean_first_pass(int n, float threshold, const CleanSums &sums,
                          const CentredSums &centred, SampleLanes *w, LaneResults &res)
{
    LaneFit fit;
    finish_fit(sums.w, sums.wx, sums.wy, centred.tt, centred.slope, fit);

    const LaneFloats T = splat(threshold);
    const auto residual = [&](int i) CRIDCALC_LANE_INLINE_LAMBDA {
        const LaneFloats line = fit.intercept + fit.slope * w[i].time;
        return w[i].diff = (w[i].sci - line) / w[i].err;
    };
    w[0].diff = LaneFloats{};
    LaneFloats previous = residual(1);
    // Sample 1's rise above 0, residual - 0, is its residual; it is never
    // tested as a spike (sample 0 is not good).
    // A sample whose residual rises beyond the threshold takes CR_FLAG at
    // once: the stored words after sample 0 of a clean segment are 0 (those
    // of its zeroth-read lanes are never used), and a lane that turns out
    // to have spike candidates has the flags taken back below.
    LaneInts jumped = previous > T, gate = {}, step_before = {};
    w[1].dq |= jumped & CR_FLAG;
    // Two samples a step, so that the values carried from one sample to the
    // next change registers instead of being copied.
#pragma GCC unroll 2
    for (int i = 2; i < n; ++i) {
        const LaneFloats here = residual(i);
        const LaneFloats rise = here - previous;
        const LaneInts rises = rise > T;
        jumped |= rises;
        w[i].dq |= rises & CR_FLAG;
        const LaneInts step = magnitude(rise) > T;
        gate |= step_before & step;
        step_before = step;
        previous = here;
    }
    gate |= step_before;

    const LaneInts rising = jumped;
    const LaneInts spiked = reject_spikes<true>(n, T, gate, kAllLanes, w, jumped);
    const LaneInts taken_back = rising & ~jumped;
    if (any(taken_back)) {
        for (int i = 1; i < n; ++i) w[i].dq &= ~(taken_back & CR_FLAG);
    }
    // work_time of the last sample is its time less a zero offset.
    res = {fit.slope, fit.sigma, w[n - 1].time, LaneInts{} + (n - 1)};
    return spiked | jumped;
}

// ---------------------------------------------------------------------------
// Results and input flags.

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

// Where a segment's results go.
struct ResultPlaces {
    float *sci, *err, *time;
    int16_t *dq, *samp;

    CRIDCALC_LANE_INLINE ResultPlaces(const BlockView &v, int r, int c0)
        : sci(v.out_sci.at(r, c0)), err(v.out_err.at(r, c0)), time(v.out_time.at(r, c0)),
          dq(v.out_dq.at(r, c0)), samp(v.out_samp.at(r, c0))
    {
    }
};

CRIDCALC_LANE_INLINE void write_results(const Settings &s, const BlockView &v, int r, int c0,
                                        const SegmentRamps &ramps, const LaneResults &res)
{
    LaneOutput o = fitted_output(s, ramps.combined, res);
    if (zread_enabled(s)) {
        const LaneInts z = ramps.zeroth;
        o.sci = z ? load<LaneFloats>(v.sci.at(0, r, c0)) : o.sci;
        o.err = z ? load<LaneFloats>(v.err.at(0, r, c0)) : o.err;
        o.dq = z ? load_words(v.dq.at(0, r, c0)) : o.dq;
        o.samp = z ? 1 : o.samp;
        o.time = z ? splat(zread_time_written(s)) : o.time;
    }
    // Every place first: a store may alias the view, which would have to be
    // read again after each.
    const ResultPlaces at(v, r, c0);
    store(at.sci, o.sci);
    store(at.err, o.err);
    store_words(at.dq, o.dq);
    store_words(at.samp, o.samp);
    store(at.time, o.time);
}

// Carries CR_FLAG to the end of each ramp of the lanes of marked and ORs
// the rejection bits into the stored words, as mark_input_words does.
void mark_segment(int n, const BlockView &v, int r, int c0, const SampleLanes *w, LaneInts marked)
{
    const LaneInts bits = marked & (CR_FLAG | SPIKE_FLAG);
    char *const first = reinterpret_cast<char *>(v.dq.at(0, r, c0));
    const std::ptrdiff_t read_stride = v.dq.read_stride;
    LaneInts carried = {};
    for (int m = 0; m < n; ++m) {
        carried |= w[m].dq & CR_FLAG;
        const LaneInts rejected = (w[m].dq | carried) & bits;
        if (any(rejected)) {
            int16_t *stored = reinterpret_cast<int16_t *>(first + m * read_stride);
            store_words(stored, load_words(stored) | rejected);
        }
    }
}

// ---------------------------------------------------------------------------
// The pool.

// Lane `to` of the pool takes lane `from` of w: what the passes read of it.
void move_lane(int n, const SampleLanes *w, int from, SampleLanes *pool, int to)
{
    for (int m = 0; m < n; ++m) {
        pool[m].sci[to] = w[m].sci[from];
        pool[m].err[to] = w[m].err[from];
        pool[m].time[to] = w[m].time[from];
        pool[m].dq[to] = w[m].dq[from];
    }
}

constexpr uint64_t kFullPool = ~uint64_t{0} >> (64 - kLanes);

// One pass over the pooled pixels; those whose pass flagged nothing get
// their results and input flags and leave the pool.
void pool_pass(const Settings &s, const BlockView &v, SegmentWork &work)
{
    const int n = s.samples;
    SampleLanes *w = reinterpret_cast<SampleLanes *>(work.pool.data());
    const LaneInts pooled = lane_mask(work.pooled_lanes);
    const LaneInts combined = load<LaneInts>(work.pooled.combined);
    LaneFit fit;
    const LaneInts done = pooled & ~run_pass(n, s.reject_threshold, pooled, w, &fit);
    if (!any(done)) return;

    const LaneOutput o = fitted_output(s, combined, final_results(n, fit, w));
    for (uint64_t bits = lane_bits(done); bits != 0; bits &= bits - 1) {
        const int l = lowest_lane(bits);
        const ResultPlaces at(v, work.pooled.row[l], work.pooled.col[l]);
        *at.sci = o.sci[l];
        *at.err = o.err[l];
        *at.dq = static_cast<int16_t>(o.dq[l]);
        *at.samp = static_cast<int16_t>(o.samp[l]);
        *at.time = o.time[l];
    }
    work.pooled_lanes &= ~lane_bits(done);
    // The input flags, as mark_input_words sets them. Every sample of a
    // finished pixel takes its marks, 0 or not: which samples have any
    // varies at random, and a branch on it would guess wrong about every
    // other time.
    const LaneInts marked = done & (CR_FLAG | SPIKE_FLAG);
    LaneInts carried = {};
    for (int m = 0; m < n; ++m) {
        carried |= w[m].dq & CR_FLAG;
        w[m].marks = (w[m].dq | carried) & marked;
    }
    for (uint64_t bits = lane_bits(done); bits != 0; bits &= bits - 1) {
        const int l = lowest_lane(bits);
        const int r = work.pooled.row[l], c = work.pooled.col[l];
        for (int m = 0; m < n; ++m) *v.dq.at(m, r, c) |= static_cast<int16_t>(w[m].marks[l]);
    }
}

// Pool lane `to` takes the pixel of lane l of the segment at column c0 of
// row r.
CRIDCALC_LANE_INLINE void claim_pool_lane(SegmentWork &work, int to, int r, int c0, int l,
                                          const SegmentRamps &ramps)
{
    work.pooled.row[to] = r;
    work.pooled.col[to] = c0 + l;
    work.pooled.combined[to] = ramps.combined[l];
    work.pooled_lanes |= uint64_t{1} << to;
}

#if defined(CRIDCALC_MOVES_LANES_AT_ONCE)

// Moves lanes of the segment into free lanes of the pool, as many at once
// as are free, while two or more wait: a permutation and a blend per
// vector cost less than moving two lanes one by one. Leaves at most one
// lane in pending.
void pool_lanes_at_once(const Settings &s, const BlockView &v, int r, int c0,
                        const SegmentRamps &ramps, uint64_t &pending, const SampleLanes *w,
                        SegmentWork &work)
{
    SampleLanes *pool = reinterpret_cast<SampleLanes *>(work.pool.data());
    while ((pending & (pending - 1)) != 0) {
        LaneOrder from;
        uint64_t taken = 0;
        for (uint64_t free_lanes = ~work.pooled_lanes & kFullPool; pending != 0 && free_lanes != 0;
             pending &= pending - 1, free_lanes &= free_lanes - 1) {
            const int l = lowest_lane(pending), to = lowest_lane(free_lanes);
            from.set(to, l);
            taken |= uint64_t{1} << to;
            claim_pool_lane(work, to, r, c0, l, ramps);
        }
        const LaneMoves move(from, taken);
        for (int m = 0; m < s.samples; ++m) {
            pool[m].sci = move(pool[m].sci, w[m].sci);
            pool[m].err = move(pool[m].err, w[m].err);
            pool[m].time = move(pool[m].time, w[m].time);
            pool[m].dq = move(pool[m].dq, w[m].dq);
        }
        while (work.pooled_lanes == kFullPool) pool_pass(s, v, work);
    }
}
#endif

// Moves the lanes of mask into free lanes of the pool, running its passes
// whenever it is full.
void pool_lanes(const Settings &s, const BlockView &v, int r, int c0,
                const SegmentRamps &ramps, LaneInts mask, const SampleLanes *w,
                SegmentWork &work)
{
    SampleLanes *pool = reinterpret_cast<SampleLanes *>(work.pool.data());
    uint64_t pending = lane_bits(mask);
#if defined(CRIDCALC_MOVES_LANES_AT_ONCE)
    pool_lanes_at_once(s, v, r, c0, ramps, pending, w, work);
#endif
    for (; pending != 0; pending &= pending - 1) {
        const int l = lowest_lane(pending);
        const int to = lowest_lane(~work.pooled_lanes);
        move_lane(s.samples, w, l, pool, to);
        claim_pool_lane(work, to, r, c0, l, ramps);
        while (work.pooled_lanes == kFullPool) pool_pass(s, v, work);
    }
}

// ---------------------------------------------------------------------------
// Ramps of two samples.

// fitsamps on ramps of two samples. Sample 0 is out of the fit, so the
// first pass fits sample 1 alone, when it is good: the line through the
// origin (slope y / x, sigma e / x, intercept 0), since only a time of 0
// leads linfit to its sums (such segments take the general path: returns
// false). No spike test applies (sample 1 is last, and its predecessor is
// not good), and the jump test compares sample 1's residual with 0. A
// jump leaves no good sample: the second pass gives zeros and flags
// nothing. The stored word of sample 1 gains CR_FLAG for a jump or when
// sample 0's carries it; every other bit that marking would OR in is
// already stored.
template <bool kRate>
CRIDCALC_LANE_INLINE bool fit_two_sample_segment(const Settings &s, const BlockView &v, int r, int c0)
{
    int16_t *const last_word = v.dq.at(1, r, c0);
    const LaneFloats x = load<LaneFloats>(v.time.at(1, r, c0));
    LaneFloats y = load<LaneFloats>(v.sci.at(1, r, c0)), e = load<LaneFloats>(v.err.at(1, r, c0));
    if constexpr (kRate) to_counts(x, y, e);
    LaneInts combined = {}, word = load_words(v.dq.at(0, r, c0));
    const LaneInts stored_zeroth = word;
    stored_flags(word, combined);
    word = load_words(last_word);
    const LaneInts stored_last = word;
    stored_flags(word, combined);
    if (forced_reject(s, 1)) word |= FORCED_REJECT_FLAG;
    const LaneInts good = word == 0;
    if (any(good & (x == 0.0f))) return false;

    const LaneFloats slope = y / x, sigma = e / x;
    // The residual against intercept 0 + slope * x; 0 without an uncertainty.
    const LaneFloats line = 0.0f + slope * x;
    const LaneFloats residual = e != 0.0f ? (y - line) / e : 0.0f;
    // residual - 0 is the residual itself.
    const LaneInts jump = good & (residual > splat(s.reject_threshold));
    const LaneInts kept = good & ~jump;
    const LaneResults res{kept ? slope : 0.0f, kept ? sigma : 0.0f, kept ? x : 0.0f, kept & 1};

    const SegmentRamps ramps{combined, zeroth_read_lanes(s, v, r, c0), {}, true};
    write_results(s, v, r, c0, ramps, res);
    const LaneInts marks = ((jump & CR_FLAG) | (stored_zeroth & CR_FLAG)) & ~ramps.zeroth;
    if (any(marks)) {
        store_words(last_word, stored_last | marks);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The segment.

// Results and input flags of a segment after its first pass; its lanes
// that flagged something continue in the pool.
void finish_segment(const Settings &s, const BlockView &v, int r, int c0,
                    const SegmentRamps &ramps, LaneInts active, const LaneResults &res,
                    SampleLanes *w, SegmentWork &scratch)
{
    active &= ~ramps.zeroth;
    write_results(s, v, r, c0, ramps, res);
    // A lane that flagged nothing changes a stored word only by carrying a
    // stored jump flag on.
    const LaneInts finished = ~(ramps.zeroth | active);
    if (any(ramps.stored_jump & finished)) mark_segment(s.samples, v, r, c0, w, finished);
    if (any(active)) pool_lanes(s, v, r, c0, ramps, active, w, scratch);
}

// The general first pass of a segment gathered into w.
CRIDCALC_LANE_INLINE LaneInts general_first_pass(int n, float threshold, SampleLanes *w,
                                                 LaneResults &res)
{
    LaneFit fit;
    const LaneInts active = run_pass(n, threshold, kAllLanes, w, &fit);
    res = final_results(n, fit, w);
    return active;
}

// The segments of row r when ramps have one or two samples: the
// two-sample path where it applies, the general pass elsewhere.
template <bool kRate>
int fit_short_ramp_segments(const Settings &s, const BlockView &v, int r, SegmentWork &scratch)
{
    SampleLanes *w = reinterpret_cast<SampleLanes *>(scratch.samples.data());
    // The two-sample path inlined on a copy of the view that no call sees,
    // which its stores therefore leave in registers.
    const BlockView own = v;
    int c0 = 0;
    for (; c0 + kLanes <= v.cols; c0 += kLanes) {
        if (s.samples == 2 && fit_two_sample_segment<kRate>(s, own, r, c0)) continue;
        CleanSums sums;
        const SegmentRamps ramps = gather_segment<kRate>(s, v, r, c0, w, sums);
        LaneResults res;
        const LaneInts active = general_first_pass(s.samples, s.reject_threshold, w, res);
        finish_segment(s, v, r, c0, ramps, active, res, w, scratch);
    }
    return c0;
}

// The first pass of fitsamps in every lane of the segments of row r, as
// many as fit in the block's columns, each segment gathered while the one before is
// fitted. Only the first pass can be clean: a pass that flagged nothing is
// the last.
template <bool kRate>
int fit_segments(const Settings &s, const BlockView &v, int r, SegmentWork &scratch)
{
    const int n = s.samples, cols = v.cols;
    if (n < 3) return fit_short_ramp_segments<kRate>(s, v, r, scratch);
    if (cols < kLanes) return 0;
    SampleLanes *w = reinterpret_cast<SampleLanes *>(scratch.samples.data());
    SampleLanes *w_next = w + n;
    // Two segments' ramps at once pay only while they stay in the first-level
    // cache beside the pool's.
    const bool gathers_alongside = 2 * n * sizeof(SampleLanes) <= kAlongsideBytes;
    CleanSums sums;
    SegmentRamps ramps = gather_segment<kRate>(s, v, r, 0, w, sums);
    int c0 = 0;
    for (; c0 + kLanes <= cols; c0 += kLanes) {
        const bool has_next = c0 + 2 * kLanes <= cols;
        const bool alongside = has_next && ramps.clean && gathers_alongside;
        SegmentRamps next_ramps;
        CleanSums next_sums;
        LaneInts active;
        LaneResults res;
        if (ramps.clean) {
            const CentredSums centred =
                alongside ? centred_sums_gathering<kRate>(s, v, r, c0 + kLanes, sums, w, w_next,
                                                          next_ramps, next_sums)
                          : clean_centred_sums(n, sums, w, [](int) {});
            active = clean_first_pass(n, s.reject_threshold, sums, centred, w, res);
        } else {
            active = general_first_pass(n, s.reject_threshold, w, res);
        }
        finish_segment(s, v, r, c0, ramps, active, res, w, scratch);
        if (alongside) {
            std::swap(w, w_next);
            ramps = next_ramps;
            sums = next_sums;
        } else if (has_next) {
            ramps = gather_segment<kRate>(s, v, r, c0 + kLanes, w, sums);
        }
    }
    return c0;
}

int fit_row_segments(const Settings &s, const BlockView &v, int r, SegmentWork &scratch)
{
    return s.data_units == UNITS_RATE ? fit_segments<true>(s, v, r, scratch) : fit_segments<false>(s, v, r, scratch);
}

void finish_pool(const Settings &s, const BlockView &v, SegmentWork &work)
{
    while (work.pooled_lanes != 0) pool_pass(s, v, work);
}

}  // namespace

template <>
SegmentPath segment_path<kLanes>()
{
    return {kLanes, fit_row_segments, finish_pool};
}

}  // namespace cridcalc
