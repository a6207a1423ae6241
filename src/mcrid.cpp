// The multi-sample path over the host's records: checks and reports, then
// the core fits every pixel, reading the caller's planes where they lie and
// writing the results and rejection flags into the records in place.
#include <cstdio>

#include "cridcalc/cridcalc.h"
#include "mcrid.h"
#include "report.h"

namespace cridcalc {
namespace {

// The caller formats the reason into MsgText first. The code is both stored in status and
// returned, because r_cridcalc hands its caller status whenever the path returns nonzero.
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
    // One sample passes unless zread_switch is 1. Refusing n below 1 here also keeps samples - 1
    // in group_planes from wrapping around as a size_t.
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

// Each line passes through MsgText, which keeps the last.
void report_settings(const Settings &s)
{
    const SettingsReport report = settings_report(s);
    for (int i = 0; i < report.count; ++i) {
        // The "%s" keeps a percent sign in the line from being taken as a format.
        std::snprintf(MsgText, sizeof MsgText, "%s", report.line[i]);
        r_message(MsgText);
    }
}

// The stack holds the latest read first, so the base lies in the last group and the read stride is
// minus one group. With 3 samples, read 0 is in group 2 and read 2, two strides back, in group 0.
// This needs the groups adjacent in memory.
template <typename T>
ReadPlanes<T> group_planes(GroupStack *stack, int samples, T (ImageGroup::*plane)[PLANE_ROWS][PLANE_COLS])
{
    ImageGroup *zeroth = stack_group(stack, static_cast<size_t>(samples) - 1);
    // The size is made signed before it is negated. Rows are a full plane width apart, however few
    // columns are in use.
    return {reinterpret_cast<char *>(&(zeroth->*plane)[0][0]), -static_cast<std::ptrdiff_t>(sizeof(ImageGroup)),
            PLANE_COLS * sizeof(T)};
}

template <typename T>
ResultPlane<T> output_plane(ImageGroup *out, T (ImageGroup::*plane)[PLANE_ROWS][PLANE_COLS])
{
    return {reinterpret_cast<char *>(&(out->*plane)[0][0]), PLANE_COLS * sizeof(T)};
}

}  // namespace

BlockView records_view(GroupStack *stack, ImageGroup *out, int samples, int rows, int cols)
{
    // The initializers follow BlockView's member order. Prefetch stays on, and the variance planes
    // keep a null base, so they are not written.
    return {group_planes(stack, samples, &ImageGroup::sci),  group_planes(stack, samples, &ImageGroup::err),
            group_planes(stack, samples, &ImageGroup::time), group_planes(stack, samples, &ImageGroup::dq),
            output_plane(out, &ImageGroup::sci),             output_plane(out, &ImageGroup::err),
            output_plane(out, &ImageGroup::time),            output_plane(out, &ImageGroup::dq),
            output_plane(out, &ImageGroup::samp),            rows,
            cols};
}

int32_t run_multi_sample(ExposureInfo *info, GroupStack *stack, ImageGroup *out, BlockVisit visit)
{
    if (const int32_t refused = check_exposure(info, stack)) return refused;
    // The scratch is obtained before info or any plane is written, so a refusal here still leaves
    // the records as they were.
    DriverScratch scratch(info->sample_count);
    if (!scratch.ok()) {
        std::snprintf(MsgText, sizeof MsgText,
                      "CRIDCALC refused: no memory for ramps of %d samples; nothing was changed",
                      info->sample_count);
        return refuse(CRIDCALC_E_NO_MEMORY);
    }

    const Settings s = settings_of_record(*info);
    // A zero threshold in the record is replaced by the one the fit uses, so the host can read it
    // back.
    if (info->reject_threshold == 0.0f) info->reject_threshold = s.reject_threshold;
    report_settings(s);

    const ImageGroup *last_read = stack_group(stack, 0);
    visit(s, records_view(stack, out, s.samples, last_read->row_count, last_read->col_count), scratch);
    status = CRIDCALC_OK;
    return 0;
}

}  // namespace cridcalc

extern "C" int32_t r_mcrid(ExposureInfo *info, GroupStack *stack, ImageGroup *out)
{
    return cridcalc::run_multi_sample(info, stack, out, cridcalc::visit_best_segments);
}
