// The per-pixel path and the visit of a block: every pixel's ramp read
// straight from its planes, its results written to the result planes and
// its rejection flags ORed into its flag words in place. Pixels are
// independent, so a block is visited row by row, a segment of adjacent
// pixels at a time; those that need further passes are finished together
// before the visit returns, and the per-pixel path takes what is left of
// each row.
#include "block_fit.h"

namespace cridcalc {
namespace {

// A pixel whose first read after the zeroth read carries the trigger flag,
// and whose zeroth read carries nothing but pass-through bits, takes its
// result straight from the zeroth read.
bool takes_zeroth_read(const Settings &s, const BlockView &v, int r, int c)
{
    if (!s.zread_enabled) return false;
    const int16_t zeroth = *v.dq.at(0, r, c);
    const int16_t trigger = *v.dq.at(1, r, c);
    return (trigger & ZREAD_TRIGGER_FLAG) && (zeroth & ~PASS_FLAGS) == 0;
}

void write_zeroth_read(const Settings &s, const BlockView &v, int r, int c)
{
    *v.out_sci.at(r, c) = *v.sci.at(0, r, c);
    *v.out_err.at(r, c) = *v.err.at(0, r, c);
    *v.out_dq.at(r, c) = *v.dq.at(0, r, c);
    *v.out_samp.at(r, c) = 1;
    *v.out_time.at(r, c) = s.zread_time;
}

// Copies the pixel's samples into the ramp, earliest first, and returns the
// OR of all stored flag words.
int16_t gather_ramp(const Settings &s, const BlockView &v, int r, int c, RampBuffers &ramp)
{
    int16_t combined = 0;
    for (int m = 0; m < s.samples; ++m) {
        float value = *v.sci.at(m, r, c);
        float sigma = *v.err.at(m, r, c);
        int16_t word = *v.dq.at(m, r, c);
        const float t = *v.time.at(m, r, c);
        apply_settings(s, m, value, sigma, word, t, combined);
        ramp.sci[m] = value;
        ramp.err[m] = sigma;
        ramp.dq[m] = word;
        ramp.time[m] = t;
    }
    return combined;
}

// Carries CR_FLAG from the first jump to the end of the ramp, then ORs the
// rejection bits into the stored words. No stored bit is ever cleared.
void mark_input_words(const Settings &s, const BlockView &v, int r, int c, RampBuffers &ramp)
{
    for (int m = 0; m + 1 < s.samples; ++m) {
        if (ramp.dq[m] & CR_FLAG) ramp.dq[m + 1] |= CR_FLAG;
    }
    for (int m = 0; m < s.samples; ++m) {
        const int16_t rejected = ramp.dq[m] & (CR_FLAG | SPIKE_FLAG);
        if (rejected) *v.dq.at(m, r, c) |= rejected;
    }
}

}  // namespace

Settings resolve_settings(int samples, float threshold, int reject_first, int16_t zread_switch,
                          double zread_time, int16_t data_units)
{
    if (threshold == 0.0f) threshold = DEFAULT_REJECT_THRESHOLD;
    return {samples, threshold, reject_first, zread_switch == 1, static_cast<float>(zread_time),
            data_units};
}

void visit_row_segments(const SegmentPath &path, const Settings &s, const BlockView &v,
                        DriverScratch &scratch)
{
    for (int r = 0; r < v.rows; ++r) {
        for (int c = path.fit_row(s, v, r, scratch.segment); c < v.cols; ++c)
            process_pixel(s, v, r, c, scratch.ramp);
    }
    path.finish(s, v, scratch.segment);
}

void visit_best_segments(const Settings &s, const BlockView &v, DriverScratch &scratch)
{
    visit_row_segments(best_segment_path(), s, v, scratch);
}

void process_pixel(const Settings &s, const BlockView &v, int r, int c, RampBuffers &ramp)
{
    if (takes_zeroth_read(s, v, r, c)) {
        write_zeroth_read(s, v, r, c);
        return;
    }
    int16_t flags = gather_ramp(s, v, r, c, ramp);
    float slope, sigma, lasttime;
    int16_t ngood;
    fitsamps(static_cast<int16_t>(s.samples), ramp.sci.data(), ramp.err.data(), ramp.dq.data(),
             ramp.time.data(), s.threshold, &slope, &sigma, &ngood, &lasttime, ramp.work);
    if (ngood > 0) flags &= PASS_FLAGS;
    if (s.data_units == UNITS_COUNTS) {
        slope = slope * lasttime;
        sigma = sigma * lasttime;
    }
    *v.out_sci.at(r, c) = result_value(slope);
    *v.out_err.at(r, c) = result_value(sigma);
    *v.out_dq.at(r, c) = flags;
    *v.out_samp.at(r, c) = ngood;
    *v.out_time.at(r, c) = result_value(lasttime);
    mark_input_words(s, v, r, c, ramp);
}

}  // namespace cridcalc
