// The multi-sample pixel driver: checks and reports, then fits every pixel's
// ramp, read straight from the caller's planes, and writes the results and
// rejection flags back into the caller's records in place. Pixels are
// independent, so the library visits them row by row, a segment of adjacent
// pixels at a time, and finishes those that need further passes together
// at whatever point is convenient; the per-pixel path takes what is left of
// each row.
#include <cstdio>

#include "cridcalc/cridcalc.h"
#include "mcrid.h"

namespace cridcalc {
namespace {

int32_t refuse(int32_t code)
{
    r_warn(MsgText);
    status = code;
    return code;
}

// Checks what the records must satisfy before anything is addressed: a
// zeroth-read test needs two groups, and the planes hold 256 x 256 pixels.
int32_t check_exposure(const ExposureInfo *info, GroupStack *stack)
{
    const int n = info->sample_count;
    if (n < 1 || (n == 1 && info->zread_switch == 1)) {
        std::snprintf(MsgText, sizeof MsgText,
                      "CRIDCALC refused: sample_count %d is too few (at least 1, and 2 with "
                      "zread_switch 1); nothing was changed",
                      n);
        return refuse(CRIDCALC_E_SAMPLE_COUNT);
    }
    const ImageGroup *last_read = stack_group(stack, 0);
    if (last_read->row_count > PLANE_ROWS || last_read->col_count > PLANE_COLS) {
        std::snprintf(MsgText, sizeof MsgText,
                      "CRIDCALC refused: row_count %d and col_count %d exceed the %d x %d planes; "
                      "nothing was changed",
                      last_read->row_count, last_read->col_count, PLANE_ROWS, PLANE_COLS);
        return refuse(CRIDCALC_E_PIXEL_COUNT);
    }
    return CRIDCALC_OK;
}

void report_settings(float threshold, int reject_first)
{
    if (reject_first > 0) {
        std::snprintf(MsgText, sizeof MsgText, " CRIDCALC using %g sigma rejection threshold",
                      static_cast<double>(threshold));
        r_message(MsgText);
        std::snprintf(MsgText, sizeof MsgText,
                      "          and rejecting first %d samples for all pixels;", reject_first);
        r_message(MsgText);
    } else {
        std::snprintf(MsgText, sizeof MsgText, " CRIDCALC using %g sigma rejection threshold;",
                      static_cast<double>(threshold));
        r_message(MsgText);
    }
}

// A pixel whose first read after the zeroth read carries the trigger flag,
// and whose zeroth read carries nothing but pass-through bits, takes its
// result straight from the zeroth read.
bool takes_zeroth_read(const Settings &s, GroupStack *stack, int r, int c)
{
    if (!s.zread_enabled) return false;
    const int16_t zeroth = stack_group(stack, s.samples - 1)->dq[r][c];
    const int16_t trigger = stack_group(stack, s.samples - 2)->dq[r][c];
    return (trigger & ZREAD_TRIGGER_FLAG) && (zeroth & ~PASS_FLAGS) == 0;
}

void write_zeroth_read(const Settings &s, GroupStack *stack, ImageGroup *out, int r, int c)
{
    const ImageGroup *zeroth = stack_group(stack, s.samples - 1);
    out->sci[r][c] = zeroth->sci[r][c];
    out->err[r][c] = zeroth->err[r][c];
    out->dq[r][c] = zeroth->dq[r][c];
    out->samp[r][c] = 1;
    out->time[r][c] = s.zread_time;
}

// Copies the pixel's samples into the ramp, earliest first, and returns the
// OR of all stored flag words.
int16_t gather_ramp(const Settings &s, GroupStack *stack, int r, int c, RampBuffers &ramp)
{
    int16_t combined = 0;
    for (int m = 0; m < s.samples; ++m) {
        const ImageGroup *group = stack_group(stack, s.samples - 1 - m);
        float value = group->sci[r][c];
        float sigma = group->err[r][c];
        int16_t word = group->dq[r][c];
        const float t = group->time[r][c];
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
void mark_input_groups(const Settings &s, GroupStack *stack, int r, int c, RampBuffers &ramp)
{
    for (int m = 0; m + 1 < s.samples; ++m) {
        if (ramp.dq[m] & CR_FLAG) ramp.dq[m + 1] |= CR_FLAG;
    }
    for (int m = 0; m < s.samples; ++m) {
        const int16_t rejected = ramp.dq[m] & (CR_FLAG | SPIKE_FLAG);
        if (rejected) stack_group(stack, s.samples - 1 - m)->dq[r][c] |= rejected;
    }
}

}  // namespace

void visit_row_segments(const SegmentPath &path, const Settings &s, GroupStack *stack,
                        ImageGroup *out, int rows, int cols, DriverScratch &scratch)
{
    for (int r = 0; r < rows; ++r) {
        for (int c = path.fit_row(s, stack, out, r, cols, scratch.segment); c < cols; ++c)
            process_pixel(s, stack, out, r, c, scratch.ramp);
    }
    path.finish(s, stack, out, scratch.segment);
}

void visit_best_segments(const Settings &s, GroupStack *stack, ImageGroup *out, int rows,
                         int cols, DriverScratch &scratch)
{
    visit_row_segments(best_segment_path(), s, stack, out, rows, cols, scratch);
}

void process_pixel(const Settings &s, GroupStack *stack, ImageGroup *out, int r, int c,
                   RampBuffers &ramp)
{
    if (takes_zeroth_read(s, stack, r, c)) {
        write_zeroth_read(s, stack, out, r, c);
        return;
    }
    int16_t flags = gather_ramp(s, stack, r, c, ramp);
    float slope, sigma, lasttime;
    int16_t ngood;
    fitsamps(static_cast<int16_t>(s.samples), ramp.sci.data(), ramp.err.data(), ramp.dq.data(),
             ramp.time.data(), s.threshold, &slope, &sigma, &ngood, &lasttime, ramp.work);
    if (ngood > 0) flags &= PASS_FLAGS;
    if (s.data_units == UNITS_COUNTS) {
        slope = slope * lasttime;
        sigma = sigma * lasttime;
    }
    out->sci[r][c] = result_value(slope);
    out->err[r][c] = result_value(sigma);
    out->dq[r][c] = flags;
    out->samp[r][c] = ngood;
    out->time[r][c] = result_value(lasttime);
    mark_input_groups(s, stack, r, c, ramp);
}

int32_t run_multi_sample(ExposureInfo *info, GroupStack *stack, ImageGroup *out,
                         PixelVisit visit)
{
    if (const int32_t refused = check_exposure(info, stack)) return refused;
    DriverScratch scratch(info->sample_count);
    if (!scratch.ok()) {
        std::snprintf(MsgText, sizeof MsgText,
                      "CRIDCALC refused: no memory for ramps of %d samples; nothing was changed",
                      info->sample_count);
        return refuse(CRIDCALC_E_NO_MEMORY);
    }

    if (info->reject_threshold == 0.0f) info->reject_threshold = DEFAULT_REJECT_THRESHOLD;
    const Settings s{info->sample_count, info->reject_threshold, info->reject_first,
                     info->zread_switch == 1, static_cast<float>(info->zread_time),
                     info->data_units};
    report_settings(s.threshold, s.reject_first);

    const ImageGroup *last_read = stack_group(stack, 0);
    visit(s, stack, out, last_read->row_count, last_read->col_count, scratch);
    status = CRIDCALC_OK;
    return 0;
}

}  // namespace cridcalc

extern "C" int32_t r_mcrid(ExposureInfo *info, GroupStack *stack, ImageGroup *out)
{
    return cridcalc::run_multi_sample(info, stack, out, cridcalc::visit_best_segments);
}
