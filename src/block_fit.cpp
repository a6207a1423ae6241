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

// What the samples' stored words and the forced rejections make of them
// before the fit: the zeroth read, flagged beforehand, forced, or to fit.
void roles_before_fit(const Settings &s, const BlockView &v, int r, int c, const RampBuffers &ramp,
                      SampleRole *roles)
{
    roles[0] = SampleRole::zeroth;
    for (int m = 1; m < s.samples; ++m) {
        const int16_t stored = *v.dq.at(m, r, c) & ~PASS_FLAGS;
        if (stored & SPIKE_FLAG) roles[m] = SampleRole::flagged_spike;
        else if (stored) roles[m] = SampleRole::flagged;
        else if (ramp.dq[m]) roles[m] = SampleRole::forced;
        else roles[m] = SampleRole::fitted;
    }
}

// A sample good before the fit and flagged after it was rejected by the fit.
void roles_after_fit(const Settings &s, const RampBuffers &ramp, SampleRole *roles)
{
    for (int m = 1; m < s.samples; ++m) {
        if (roles[m] != SampleRole::fitted) continue;
        if (ramp.dq[m] & SPIKE_FLAG) roles[m] = SampleRole::spike;
        else if (ramp.dq[m] & CR_FLAG) roles[m] = SampleRole::jump;
    }
}

void substituted_roles(const Settings &s, SampleRole *roles)
{
    roles[0] = SampleRole::substituted;
    for (int m = 1; m < s.samples; ++m) roles[m] = SampleRole::not_fitted;
}

}  // namespace

// Read 1 is looked at only with substitution enabled: with it, there are
// always two reads.
bool zeroth_read_pixel(const Settings &s, const BlockView &v, int r, int c)
{
    return zread_enabled(s) && takes_zeroth_read(s, *v.dq.at(0, r, c), *v.dq.at(1, r, c));
}

void write_zeroth_read(const Settings &s, const BlockView &v, int r, int c)
{
    *v.out_sci.at(r, c) = *v.sci.at(0, r, c);
    *v.out_err.at(r, c) = *v.err.at(0, r, c);
    *v.out_dq.at(r, c) = *v.dq.at(0, r, c);
    *v.out_samp.at(r, c) = 1;
    *v.out_time.at(r, c) = zread_time_written(s);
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

void process_pixel(const Settings &s, const BlockView &v, int r, int c, RampBuffers &ramp, SampleRole *roles)
{
    if (zeroth_read_pixel(s, v, r, c)) {
        write_zeroth_read(s, v, r, c);
        if (roles) substituted_roles(s, roles);
        return;
    }
    int16_t flags = gather_ramp(s, v, r, c, ramp);
    if (roles) roles_before_fit(s, v, r, c, ramp, roles);
    float slope, sigma, lasttime;
    int16_t ngood;
    fitsamps(static_cast<int16_t>(s.samples), ramp.sci.data(), ramp.err.data(), ramp.dq.data(),
             ramp.time.data(), s.reject_threshold, &slope, &sigma, &ngood, &lasttime, ramp.work);
    if (roles) roles_after_fit(s, ramp, roles);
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
