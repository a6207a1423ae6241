// What front ends tell users about one pixel: whether it takes its zeroth
// read, and how the step treated each of its samples, answered by the
// core's own per-pixel path so that no front end replays a fit.
#include <cstdint>
#include <cstring>
#include <new>

#include "block_fit.h"
#include "optimal_fit.h"
#include "checks.h"
#include "cridcalc/arrays.h"
#include "cridcalc/records.h"
#include "sample_checks.h"
#include "step.h"
#include "symbol_versions.h"

namespace arrays {
namespace {

using cridcalc::SampleRole;

// Roles are handed out by a plain cast to a byte, without a translation table, so a role
// renumbered on one side alone must stop the build.
static_assert(static_cast<int>(SampleRole::fitted) == CRIDCALC_ROLE_FITTED &&
                  static_cast<int>(SampleRole::zeroth) == CRIDCALC_ROLE_ZEROTH &&
                  static_cast<int>(SampleRole::spike) == CRIDCALC_ROLE_SPIKE &&
                  static_cast<int>(SampleRole::jump) == CRIDCALC_ROLE_JUMP &&
                  static_cast<int>(SampleRole::forced) == CRIDCALC_ROLE_FORCED &&
                  static_cast<int>(SampleRole::flagged) == CRIDCALC_ROLE_FLAGGED &&
                  static_cast<int>(SampleRole::flagged_spike) == CRIDCALC_ROLE_FLAGGED_SPIKE &&
                  static_cast<int>(SampleRole::substituted) == CRIDCALC_ROLE_SUBSTITUTED &&
                  static_cast<int>(SampleRole::not_fitted) == CRIDCALC_ROLE_NOT_FITTED,
              "the core's roles are the interface's codes");

// One pixel's ramp as the samples of a 1 x 1 block: consecutive elements
// are consecutive reads. The core only reads sci, err and time.
template <typename T>
cridcalc::ReadPlanes<T> ramp_planes(const T *first)
{
    // Reads are sizeof(T) bytes apart. The other stride can be 0 because a 1 x 1 block has no
    // second pixel to step to.
    return {reinterpret_cast<char *>(const_cast<T *>(first)), static_cast<std::ptrdiff_t>(sizeof(T)), 0};
}

template <typename T>
cridcalc::ResultPlane<T> result_place(T *field)
{
    return {reinterpret_cast<char *>(field), 0};
}

// Points the core straight at the fields of result, so a fit needs no copying back. The flag words
// are not const like the other ramps, because the core marks them in place; they must be a copy
// the caller of this function owns.
cridcalc::BlockView pixel_view(const float *sci, const float *err, int16_t *words, const float *time,
                               cridcalc_pixel_result &result)
{
    cridcalc::BlockView v{ramp_planes(sci),          ramp_planes(err),         ramp_planes(time),
                          ramp_planes<int16_t>(words), result_place(&result.sci), result_place(&result.err),
                          result_place(&result.time), result_place(&result.dq),  result_place(&result.samp),
                          1,                          1};
    v.prefetch = false;
    return v;
}

// Borrows the limits on reads from check_exposure by posing as a 1 x 1 exposure. Once it passes,
// reads lies between 1 and CRIDCALC_MAX_READS, which the later casts to int and size_t rely on.
// The settings must already have gone through take_settings.
int32_t check_pixel(int64_t reads, const void *const *arrays, int count, const cridcalc_pixel_result *result,
                    const cridcalc_settings *settings, cridcalc_outcome *outcome)
{
    const cridcalc_shape shape{reads, 1, 1};
    if (int32_t refused = check_exposure(&shape, settings, outcome)) return refused;
    for (int i = 0; i < count; ++i)
        if (arrays[i] == nullptr) return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "an input ramp is NULL");
    if (result == nullptr) return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the result argument is NULL");
    return CRIDCALC_ARRAYS_OK;
}

// The answer for a step that does not run: each result field is zero and each read counts as not
// fitted.
void skipped_pixel(int64_t reads, cridcalc_pixel_result &result, uint8_t *roles)
{
    result = cridcalc_pixel_result{};
    // A plain memset will do because a role takes one byte; roles may be NULL when the caller does
    // not want them.
    if (roles) std::memset(roles, static_cast<int>(SampleRole::not_fitted), static_cast<size_t>(reads));
}

}  // namespace
}  // namespace arrays

extern "C" {


// Writes 1 or 0 into taken for each pixel, after the settings and then the planes have been
// checked. A refused call returns before the loop and leaves taken as it was.
CRIDCALC_ENTRY_1_2(cridcalc_zeroth_read_pixels)
int32_t cridcalc_zeroth_read_pixels_1_2(const cridcalc_settings *given, int64_t rows, int64_t cols,
                                    const cridcalc_array2 *zeroth_dq, const cridcalc_array2 *trigger_dq,
                                    const cridcalc_array2 *taken, cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    // The checks write to the outcome without a NULL test, so a caller who passes none gets a
    // local one that is dropped on return.
    if (outcome == nullptr) outcome = &local;
    *outcome = cridcalc_outcome{};
    cridcalc_settings full;
    if (int32_t refused = arrays::take_settings(given, full, outcome)) return refused;
    const cridcalc_settings *settings = &full;
    if (int32_t refused = arrays::check_word_planes(rows, cols, zeroth_dq, trigger_dq, taken, outcome)) return refused;
    // In other readout modes no pixel takes its zeroth read, but the plane is still filled, with
    // zeros.
    const bool tested = settings->readout_mode == MULTI_SAMPLE_MODE;
    const cridcalc::Settings s = arrays::core_settings(*settings, 2);
    for (int64_t r = 0; r < rows; ++r) {
        // Strides are in bytes, hence the char pointers; rows and columns may be spaced apart or
        // run backwards.
        const char *zeroth = static_cast<const char *>(zeroth_dq->data) + r * zeroth_dq->stride[0];
        const char *trigger = static_cast<const char *>(trigger_dq->data) + r * trigger_dq->stride[0];
        char *out = static_cast<char *>(taken->data) + r * taken->stride[0];
        for (int64_t c = 0; c < cols; ++c) {
            const int16_t z = *reinterpret_cast<const int16_t *>(zeroth + c * zeroth_dq->stride[1]);
            const int16_t t = *reinterpret_cast<const int16_t *>(trigger + c * trigger_dq->stride[1]);
            *reinterpret_cast<uint8_t *>(out + c * taken->stride[1]) = tested && cridcalc::takes_zeroth_read(s, z, t);
        }
    }
    return CRIDCALC_ARRAYS_OK;
}

// Answers for one pixel by passing its two words as 1 x 1 planes to the plane call, so both give
// the same answer. With no outcome to report through, a refusal, such as for NULL settings,
// returns 0 just like a pixel that does not take the read.
CRIDCALC_ENTRY_1_2(cridcalc_takes_zeroth_read)
int32_t cridcalc_takes_zeroth_read_1_2(const cridcalc_settings *settings, int16_t zeroth_dq, int16_t trigger_dq)
{
    // Starts at 0 because a refused call does not write it.
    uint8_t taken = 0;
    // Strides of 0 pass the checks here: they are multiples of any element size, and dimensions of
    // one index are skipped in the test for distinct elements.
    const cridcalc_array2 zeroth{&zeroth_dq, {0, 0}}, trigger{&trigger_dq, {0, 0}}, out{&taken, {0, 0}};
    cridcalc_zeroth_read_pixels(settings, 1, 1, &zeroth, &trigger, &out, nullptr);
    return taken;
}

// Runs the core's per-pixel fit on one ramp: the settings, pointers and samples are checked, the
// flag words are copied, and then either the fit or skipped_pixel fills the result. Both sample_dq
// and roles are optional. The refusals all come before the first write to result, sample_dq or
// roles.
CRIDCALC_ENTRY_1_2(cridcalc_explain_pixel)
int32_t cridcalc_explain_pixel_1_2(int64_t reads, const float *sci, const float *err, const int16_t *dq,
                               const float *time, const cridcalc_settings *given, cridcalc_pixel_result *result,
                               int16_t *sample_dq, uint8_t *roles, cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    if (outcome == nullptr) outcome = &local;
    *outcome = cridcalc_outcome{};
    cridcalc_settings taken;
    if (int32_t refused = arrays::take_settings(given, taken, outcome)) return refused;
    const cridcalc_settings *settings = &taken;
    const void *const inputs[] = {sci, err, dq, time};
    if (int32_t refused = arrays::check_pixel(reads, inputs, 4, result, settings, outcome)) return refused;

    // The ramps described as one-pixel arrays, the form check_samples takes; only the stride
    // between reads matters.
    const cridcalc_array3 ramp_time{const_cast<float *>(time), {sizeof(float), 0, 0}};
    const cridcalc_array3 ramp_err{const_cast<float *>(err), {sizeof(float), 0, 0}};
    if (settings->readout_mode == MULTI_SAMPLE_MODE)
        if (int32_t refused = arrays::check_samples(ramp_time, ramp_err, reads, 1, 1, 0, 0, 1, outcome)) return refused;
    const arrays::Step step(*settings, reads);
    // Set before the buffers are tested, so a refusal for lack of memory still carries these two
    // fields.
    outcome->threshold_used = step.settings.reject_threshold;
    outcome->step_performed = step.performed ? 1 : 0;
    const bool optimal = cridcalc::fits_optimal(step.settings);
    // Only the fit that will run gets buffers for the whole ramp; the other gets the minimum. For
    // 10 reads, the optimal fit has ramp at 1 and work at 10, and the other fit has 10 and 1.
    cridcalc::RampBuffers ramp(optimal ? 1 : static_cast<int>(reads));
    cridcalc::OptimalWork work(optimal ? static_cast<size_t>(reads) : 1);
    cridcalc::ScratchArray<int16_t> words(static_cast<size_t>(reads));
    // Needed even when the caller wants no roles, since the fit is always given a place to write
    // them.
    cridcalc::ScratchArray<cridcalc::SampleRole> told(static_cast<size_t>(reads));
    if (!ramp.ok() || !work.ok() || !words.ok() || !told.ok())
        return arrays::refuse(outcome, CRIDCALC_ARRAYS_E_NO_MEMORY, "no memory for a ramp of %lld reads",
                              static_cast<long long>(reads));
    // The caller's dq is const while the core marks words in place, so the fit works on this copy.
    std::memcpy(words.data(), dq, static_cast<size_t>(reads) * sizeof(int16_t));
    if (step.performed) {
        const cridcalc::BlockView v = arrays::pixel_view(sci, err, words.data(), time, *result);
        if (optimal)
            cridcalc::optimal_pixel(step.settings, v, 0, 0, work, told.data());
        else
            cridcalc::process_pixel(step.settings, v, 0, 0, ramp, told.data());
        if (roles)
            for (int64_t m = 0; m < reads; ++m) roles[m] = static_cast<uint8_t>(told[m]);
    } else {
        // The words copied above stay unmarked, so sample_dq then receives dq as it came in.
        arrays::skipped_pixel(reads, *result, roles);
    }
    // Copied from the private words rather than from dq, so sample_dq may be the same array as dq.
    if (sample_dq) std::memcpy(sample_dq, words.data(), static_cast<size_t>(reads) * sizeof(int16_t));
    return CRIDCALC_ARRAYS_OK;
}

}  // extern "C"
