// The array interface's entry points: the checks, then the step on the
// caller's arrays (cridcalc_fit_arrays) or on tiles the caller loads and
// stores (cridcalc_fit_tiles), on threads of the call's own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "checks.h"
#include "cridcalc/arrays.h"
#include "symbol_versions.h"
#include "cridcalc/records.h"
#include "exposure_fit.h"
#include "settings_check.h"
#include "step.h"
#include "tile_stream.h"

namespace arrays {
namespace {

// Only the first byte of text is cleared, so the buffer past the terminator keeps whatever it held
// and must be read as a string.
void succeed(cridcalc_outcome *outcome)
{
    outcome->status = CRIDCALC_ARRAYS_OK;
    outcome->text[0] = '\0';
}

// Where a caller passes no outcome, the status alone comes back.
cridcalc_outcome *outcome_or(cridcalc_outcome *outcome, cridcalc_outcome *local)
{
    // The local lives in the frame of the entry that calls this, so the pointer is good only until
    // that entry returns. From then on the entry and its helpers write through outcome without
    // testing it for NULL.
    return outcome != nullptr ? outcome : local;
}

// Before the settings are taken, the threshold used is the one given (or 0).
void start_outcome(cridcalc_outcome *outcome, const cridcalc_settings *settings)
{
    // Status and text get defined values before the first check, so a check that passes has
    // nothing to write and an entry can return with them as they stand.
    succeed(outcome);
    outcome->threshold_used = settings != nullptr ? settings->reject_threshold : 0.0f;
    outcome->step_performed = 0;
}

// A count out of range is refused, not clamped, and 0 passes through unresolved. The fitting
// entries call this after their other checks, so a call that has both a bad shape and a bad count
// hears about the shape.
int32_t check_threads(int32_t threads, cridcalc_outcome *outcome)
{
    if (threads < 0 || threads > CRIDCALC_MAX_THREADS)
        return refuse(outcome, CRIDCALC_ARRAYS_E_SIZE, "threads must be 0 (the default) to %d; %d was given",
                      CRIDCALC_MAX_THREADS, static_cast<int>(threads));
    return CRIDCALC_ARRAYS_OK;
}

// A stride that never moves (on an axis of size 1) is set to 0, so that no
// address is formed from it.
void drop_unused_strides(const cridcalc_shape &s, cridcalc_array3 &a)
{
    // The sizes stand in the order of the strides: reads, rows, columns. With 5 reads of 1 row by
    // 1024 columns, only stride[1] becomes 0.
    const int64_t size[3] = {s.reads, s.rows, s.cols};
    for (int d = 0; d < 3; ++d)
        if (size[d] == 1) a.stride[d] = 0;
}

// A plane has no reads axis, so its rows are stride[0] here, where they are stride[1] in the
// three-axis form.
void drop_unused_strides(const cridcalc_shape &s, cridcalc_array2 &a)
{
    if (s.rows == 1) a.stride[0] = 0;
    if (s.cols == 1) a.stride[1] = 0;
}

// The step's outcome once every pixel is done.
void finish(const Step &step, cridcalc_outcome *outcome)
{
    // This replaces the threshold that start_outcome copied from the caller with the one the step
    // holds. Both fitting entries return early on a failure, so a failed exposure never gets here.
    outcome->threshold_used = step.settings.reject_threshold;
    outcome->step_performed = step.performed ? 1 : 0;
    succeed(outcome);
}

}  // namespace
}  // namespace arrays

extern "C" {

int32_t cridcalc_init_settings(cridcalc_settings *settings, uint32_t size)
{
    if (settings == nullptr || size < CRIDCALC_SETTINGS_SIZE_1_2) return CRIDCALC_ARRAYS_E_SETTING;
    const cridcalc_settings defaults = cridcalc::default_settings();
    // The smaller of the two sizes is copied: if this struct had 48 bytes and the caller gave 40,
    // just 40 would be written. Bytes of a longer caller's struct past this library's are left
    // alone.
    std::memcpy(settings, &defaults, size < sizeof defaults ? size : sizeof defaults);
    // This must follow the copy, which has just put the defaults' own struct_size there.
    // cridcalc_set_setting relies on it to know where the caller's struct ends.
    settings->struct_size = size;
    return CRIDCALC_ARRAYS_OK;
}

// argv holds the setting's name as a C string, the address of a double, and a buffer for the
// message. The value is tried on a scratch copy of the defaults, so no settings of the caller
// change.
int32_t cridcalc_check_setting(int32_t argc, void *argv[])
{
    // A wrong count returns before any of argv is read, so the message buffer is then left
    // unwritten.
    if (argc != 3) return 1;
    cridcalc_settings scratch = cridcalc::default_settings();
    cridcalc_outcome outcome;
    const int32_t status = cridcalc_set_setting(&scratch, static_cast<const char *>(argv[0]),
                                                *static_cast<const double *>(argv[1]), &outcome);
    // The whole array is copied, whatever the length of the message, so argv[2] needs room for all
    // of outcome.text.
    std::memcpy(argv[2], outcome.text, sizeof outcome.text);
    return status;
}

// Runs the same take_settings as the fitting entries and throws the taken copy away. A pass covers
// that stage alone: those entries go on to check the settings together with the shape.
int32_t cridcalc_check_settings(const cridcalc_settings *settings, cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    outcome = arrays::outcome_or(outcome, &local);
    arrays::start_outcome(outcome, settings);
    cridcalc_settings taken;
    return arrays::take_settings(settings, taken, outcome);
}

int32_t cridcalc_set_setting(cridcalc_settings *settings, const char *name, double value, cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    outcome = arrays::outcome_or(outcome, &local);
    arrays::start_outcome(outcome, settings);
    // If both are NULL, the message speaks of name.
    if (settings == nullptr || name == nullptr)
        return arrays::refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the %s argument is NULL", name ? "settings" : "name");
    const int index = cridcalc::setting_index(name);
    if (index < 0) return arrays::refuse(outcome, CRIDCALC_ARRAYS_E_SETTING, "no setting is called %.64s", name);
    // value_refused writes its reason straight into outcome->text, so only the status is set here;
    // going through refuse would replace that text. The test sees the double as given, before the
    // cast below narrows it to the field's type.
    if (cridcalc::value_refused(index, value, outcome->text, sizeof outcome->text))
        return outcome->status = CRIDCALC_ARRAYS_E_SETTING;
    // settings.def expands to one if per setting, and row++ runs in each test, matched or not.
    // Index 2 therefore stores into the third setting listed, which holds only while setting_index
    // numbers them in the same order.
    int row = 0;
// The end of the field is compared with struct_size before the store: a field ending at byte 44 is
// refused for a struct of 40 bytes, so a caller with a shorter struct is never written past its
// end.
#define CRIDCALC_SETTING(field, type, ...)                                                                     \
    if (index == row++) {                                                                                      \
        if (offsetof(cridcalc_settings, field) + sizeof(type) > settings->struct_size)                         \
            return arrays::refuse(outcome, CRIDCALC_ARRAYS_E_SETTING,                                           \
                                  "%s lies beyond struct_size %u (start from cridcalc_default_settings())",    \
                                  #field, settings->struct_size);                                              \
        settings->field = static_cast<type>(value);                                                            \
    }
#include "cridcalc/settings.def"
    return CRIDCALC_ARRAYS_OK;
}

// The strings are literals, so the caller must not free them. They name the kind of failure; the
// particulars are in the outcome's text.
const char *cridcalc_arrays_strerror(int32_t status)
{
    switch (status) {
    case CRIDCALC_ARRAYS_OK: return "success";
    case CRIDCALC_ARRAYS_E_SIZE: return "a size or thread count is zero, negative or too large";
    case CRIDCALC_ARRAYS_E_READS: return "the number of reads cannot be processed";
    case CRIDCALC_ARRAYS_E_LAYOUT: return "an array is null, misaligned or overlaps itself";
    case CRIDCALC_ARRAYS_E_OVERLAP: return "an output overlaps an input or another output";
    case CRIDCALC_ARRAYS_E_NO_MEMORY: return "the call's working memory could not be allocated";
    case CRIDCALC_ARRAYS_E_LIBRARY: return "libcridcalc refused a tile";
    case CRIDCALC_ARRAYS_E_STOPPED: return "a tile callback stopped the exposure";
    case CRIDCALC_ARRAYS_E_SETTING: return "a setting is outside its allowed values";
    case CRIDCALC_ARRAYS_E_INPUT: return "a time is not finite or not increasing, or an err is negative";
    default: return "unknown status";
    }
}

int32_t cridcalc_fit_arrays_extra(const cridcalc_shape *shape, const cridcalc_inputs *in,
                                  const cridcalc_settings *given, const cridcalc_outputs *out,
                                  const cridcalc_extra_outputs *extra, int32_t threads, cridcalc_message_fn messages,
                                  void *user, cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    outcome = arrays::outcome_or(outcome, &local);
    arrays::start_outcome(outcome, given);
    cridcalc_settings taken;
    // Past this point only the taken copy is used, never the caller's struct.
    if (int32_t refused = arrays::take_settings(given, taken, outcome)) return refused;
    const cridcalc_settings *settings = &taken;
    // The order matters: the later lines dereference shape, and in and out are copied only after
    // check_arrays has seen them.
    if (int32_t refused = arrays::check_exposure(shape, settings, outcome)) return refused;
    arrays::ExtraPlanes planes;
    if (int32_t refused = arrays::take_extra_outputs(extra, planes, outcome)) return refused;
    if (int32_t refused = arrays::check_arrays(*shape, in, out, planes, outcome)) return refused;
    if (int32_t refused = arrays::check_threads(threads, outcome)) return refused;
    // Only the descriptors are copied, not the pixels, so strides can be changed without touching
    // the caller's const structs. This waits until check_arrays has judged the strides as given.
    cridcalc_inputs inputs = *in;
    cridcalc_outputs outputs = *out;
    for (cridcalc_array3 *a : {&inputs.sci, &inputs.err, &inputs.dq, &inputs.time, &outputs.sample_dq})
        arrays::drop_unused_strides(*shape, *a);
    for (cridcalc_array2 *a : {&outputs.sci, &outputs.err, &outputs.dq, &outputs.samp, &outputs.time,
                               &planes.var_poisson, &planes.var_rnoise})
        arrays::drop_unused_strides(*shape, *a);
    const arrays::Step step(*settings, shape->reads);
    // fit_exposure gets no callback, so this is where messages are passed on, from the calling
    // thread and before the fit starts.
    step.report(messages, user);
    if (int32_t failed = arrays::fit_exposure(*shape, inputs, outputs, planes, step, threads, outcome)) return failed;
    arrays::finish(step, outcome);
    return CRIDCALC_ARRAYS_OK;
}

// The plain fit is the extended one with NULL for the extra planes, so both share one set of
// checks in one order.
CRIDCALC_ENTRY_1_2(cridcalc_fit_arrays_threaded)
int32_t cridcalc_fit_arrays_threaded_1_2(const cridcalc_shape *shape, const cridcalc_inputs *in,
                                     const cridcalc_settings *given, const cridcalc_outputs *out, int32_t threads,
                                     cridcalc_message_fn messages, void *user, cridcalc_outcome *outcome)
{
    return cridcalc_fit_arrays_extra(shape, in, given, out, nullptr, threads, messages, user, outcome);
}

// Passes 1 thread, not 0, which would ask for the default count.
CRIDCALC_ENTRY_1_2(cridcalc_fit_arrays)
int32_t cridcalc_fit_arrays_1_2(const cridcalc_shape *shape, const cridcalc_inputs *in, const cridcalc_settings *settings,
                            const cridcalc_outputs *out, cridcalc_message_fn messages, void *user,
                            cridcalc_outcome *outcome)
{
    return cridcalc_fit_arrays_threaded(shape, in, settings, out, 1, messages, user, outcome);
}

CRIDCALC_ENTRY_1_2(cridcalc_fit_tiles_threaded)
int32_t cridcalc_fit_tiles_threaded_1_2(const cridcalc_shape *shape, const cridcalc_settings *given,
                                    cridcalc_tile_fn load, cridcalc_tile_fn store, void *tile_user, int32_t threads,
                                    cridcalc_message_fn messages, void *user, cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    outcome = arrays::outcome_or(outcome, &local);
    arrays::start_outcome(outcome, given);
    cridcalc_settings taken;
    if (int32_t refused = arrays::take_settings(given, taken, outcome)) return refused;
    const cridcalc_settings *settings = &taken;
    if (int32_t refused = arrays::check_exposure(shape, settings, outcome)) return refused;
    // Only load is required here; store goes on to stream_tiles as it was given.
    if (load == nullptr) return arrays::refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the load callback is NULL");
    if (int32_t refused = arrays::check_threads(threads, outcome)) return refused;
    const arrays::Step step(*settings, shape->reads);
    // Unlike the array path, the callback and its user pointer travel with the tiles, and
    // step.report is not called here.
    if (int32_t failed = arrays::stream_tiles(*shape, step, load, store, tile_user, threads, messages, user, outcome))
        return failed;
    arrays::finish(step, outcome);
    return CRIDCALC_ARRAYS_OK;
}

CRIDCALC_ENTRY_1_2(cridcalc_fit_tiles)
int32_t cridcalc_fit_tiles_1_2(const cridcalc_shape *shape, const cridcalc_settings *settings, cridcalc_tile_fn load,
                           cridcalc_tile_fn store, void *tile_user, cridcalc_message_fn messages, void *user,
                           cridcalc_outcome *outcome)
{
    return cridcalc_fit_tiles_threaded(shape, settings, load, store, tile_user, 1, messages, user, outcome);
}

}  // extern "C"
