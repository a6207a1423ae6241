// What front ends tell users about a whole run: its counts, its one-line
// summary and the warning about settings that leave nothing to fit, so that
// the tool, the Python package and any other caller print the same words.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "checks.h"
#include "cridcalc/arrays.h"
#include "cridcalc/records.h"

namespace arrays {
namespace {

template <typename T>
T at(const cridcalc_array2 &a, int64_t r, int64_t c)
{
    T value;
    std::memcpy(&value, static_cast<const char *>(a.data) + r * a.stride[0] + c * a.stride[1], sizeof value);
    return value;
}

int16_t word(const cridcalc_array3 &a, int64_t k, int64_t r, int64_t c)
{
    int16_t value;
    std::memcpy(&value, static_cast<const char *>(a.data) + k * a.stride[0] + r * a.stride[1] + c * a.stride[2],
                sizeof value);
    return value;
}

// Pixels are counted in runs of up to this many of a row, their reads'
// words ORed read after read, in the order the words lie.
constexpr int64_t RUN = 256;

void or_reads(const cridcalc_array3 &sample_dq, int64_t reads, int64_t r, int64_t c0, int64_t n, int *flags)
{
    for (int64_t i = 0; i < n; ++i) flags[i] = 0;
    for (int64_t k = 0; k < reads; ++k) {
        const char *row = static_cast<const char *>(sample_dq.data) + k * sample_dq.stride[0] + r * sample_dq.stride[1];
        for (int64_t i = 0; i < n; ++i) {
            int16_t w;
            std::memcpy(&w, row + (c0 + i) * sample_dq.stride[2], sizeof w);
            flags[i] |= w;
        }
    }
}

void count_pixel(const cridcalc_outputs &o, int all, int64_t r, int64_t c, cridcalc_run_counts &counts)
{
    const int16_t samp = at<int16_t>(o.samp, r, c);
    counts.fitted += 1;
    counts.with_jumps += (all & CR_FLAG) != 0;
    counts.with_spikes += (all & SPIKE_FLAG) != 0;
    counts.no_good_sample += samp == 0;
    counts.nan_results += std::isnan(at<float>(o.sci, r, c));
    counts.no_usable_err += samp > 0 && at<float>(o.err, r, c) == 0.0f;
}

// snprintf's text, cut to the buffer; the length it needed.
template <typename... Args>
size_t format_text(char *text, size_t size, const char *format, Args... args)
{
    char none[1];
    const int needed = std::snprintf(size ? text : none, size ? size : 1, format, args...);
    return needed < 0 ? 0 : static_cast<size_t>(needed);
}

}  // namespace
}  // namespace arrays

extern "C" {

int32_t cridcalc_count_results(const cridcalc_shape *shape, const cridcalc_settings *settings, int32_t step_performed,
                               const cridcalc_outputs *results, cridcalc_run_counts *counts,
                               cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    if (outcome == nullptr) outcome = &local;
    *outcome = cridcalc_outcome{};
    if (counts == nullptr) return arrays::refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the counts argument is NULL");
    if (int32_t refused = arrays::check_results(shape, settings, results, outcome)) return refused;
    if (!step_performed) return CRIDCALC_ARRAYS_OK;
    const cridcalc_outputs &o = *results;
    const bool substitutes = settings->readout_mode == MULTI_SAMPLE_MODE && settings->zread_switch == 1;
    int flags[arrays::RUN];
    for (int64_t r = 0; r < shape->rows; ++r)
        for (int64_t c0 = 0; c0 < shape->cols; c0 += arrays::RUN) {
            const int64_t n = shape->cols - c0 < arrays::RUN ? shape->cols - c0 : arrays::RUN;
            arrays::or_reads(o.sample_dq, shape->reads, r, c0, n, flags);
            for (int64_t i = 0; i < n; ++i) {
                const int64_t c = c0 + i;
                // The step never changes the words of a pixel that took its
                // zeroth read, so the test holds after the step as before.
                if (substitutes && cridcalc_takes_zeroth_read(settings, arrays::word(o.sample_dq, 0, r, c),
                                                              arrays::word(o.sample_dq, 1, r, c)))
                    continue;
                arrays::count_pixel(o, flags[i], r, c, *counts);
            }
        }
    return CRIDCALC_ARRAYS_OK;
}

size_t cridcalc_run_summary_text(const cridcalc_run_counts *counts, const cridcalc_settings *settings,
                                 int32_t step_performed, char *text, size_t size)
{
    if (counts == nullptr || settings == nullptr) return arrays::format_text(text, size, "%s", "");
    if (!step_performed)
        return arrays::format_text(text, size, "%s",
                                   "step not performed (readout mode SINGLE): the result planes hold zeros");
    const cridcalc_run_counts &n = *counts;
    return arrays::format_text(text, size,
                               "%" PRId64 " pixel%s fitted, %" PRId64 " with jumps, %" PRId64 " with spikes, %" PRId64
                               " without a good sample, %" PRId64 " NaN results, %" PRId64
                               " without a usable uncertainty",
                               n.fitted, n.fitted == 1 ? "" : "s", n.with_jumps, n.with_spikes, n.no_good_sample,
                               n.nan_results,
                               n.no_usable_err);
}

size_t cridcalc_settings_warning(const cridcalc_settings *settings, int64_t reads, char *text, size_t size)
{
    const int64_t after_zeroth = reads - 1;
    if (settings == nullptr || settings->readout_mode != MULTI_SAMPLE_MODE || after_zeroth < 1 ||
        settings->reject_first < after_zeroth)
        return arrays::format_text(text, size, "%s", "");
    return arrays::format_text(text, size,
                               "reject_first %d rejects every one of the %" PRId64
                               " reads after the zeroth read: no pixel has a sample to fit",
                               static_cast<int>(settings->reject_first), after_zeroth);
}

}  // extern "C"
