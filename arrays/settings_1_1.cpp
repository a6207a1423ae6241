// The entries for programs built against version 1.1, whose
// cridcalc_settings began with readout_mode and had no struct_size. The
// library exports every entry that takes or gives settings twice: at symbol
// version CRIDCALC_ARRAYS_1.2 (the default, which programs built since and
// dlsym get) and at CRIDCALC_ARRAYS_1.1, the oldest, to which the dynamic
// linker binds the unversioned references of programs built against 1.1.
// These take the 1.1 layout, turn it into the current struct and call the
// current entries, so such programs run unchanged.
#include <cstdint>

#include "cridcalc/arrays.h"
#include "settings_check.h"
#include "symbol_versions.h"

namespace {

// Programs built against 1.1 have this layout compiled in, so the order and types of the members
// must never change, and new settings do not belong here.
struct Settings_1_1 {
    int16_t readout_mode;
    int16_t data_units;
    float reject_threshold;
    int16_t reject_first;
    int16_t zread_switch;
    double zread_time;
};
// The members up to zread_switch take 2 + 2 + 4 + 2 + 2 = 12 bytes; 4 bytes of padding then align
// the double at 16, and its 8 bytes end the struct at 24.
static_assert(sizeof(Settings_1_1) == 24, "the 1.1 layout");

cridcalc_settings current(const Settings_1_1 &old)
{
    // Starting from the defaults gives struct_size, and any setting that 1.1 did not have, a
    // proper value; the six old fields are then laid over them.
    cridcalc_settings s = cridcalc::default_settings();
    s.readout_mode = old.readout_mode;
    s.data_units = old.data_units;
    s.reject_threshold = old.reject_threshold;
    s.reject_first = old.reject_first;
    s.zread_switch = old.zread_switch;
    s.zread_time = old.zread_time;
    return s;
}

// The values are matched to members by position, so they must stay in the order Settings_1_1
// declares them. Anything else in the current struct is dropped.
Settings_1_1 old_layout(const cridcalc_settings &s)
{
    return {s.readout_mode, s.data_units, s.reject_threshold, s.reject_first, s.zread_switch, s.zread_time};
}

// The current struct for a 1.1 caller's pointer; NULL stays NULL.
class Given {
public:
    // ptr_ takes the address of value_ before the body fills it, which is fine since nothing reads
    // through it until get(). Because ptr_ points into the object itself, a copied Given would
    // still point at the one it came from.
    explicit Given(const Settings_1_1 *old) : ptr_(old ? &value_ : nullptr)
    {
        if (old) value_ = current(*old);
    }
    // The pointer lasts as long as the Given. The entries below make it as a temporary in the
    // call's arguments, which lives until the called entry has returned, so that entry must not
    // keep the pointer.
    const cridcalc_settings *get() const { return ptr_; }

private:
    cridcalc_settings value_{};
    const cridcalc_settings *ptr_;
};

}  // namespace

extern "C" {

// The struct comes back by value, so its layout is part of the call itself and has to be the one
// the old program expects.
CRIDCALC_ENTRY_1_1_ONLY(cridcalc_default_settings) Settings_1_1 cridcalc_default_settings_1_1(void)
{
    return old_layout(cridcalc::default_settings());
}

// Only the settings are converted. The shape, arrays and outcome go through as they came, so their
// layouts must still agree with what 1.1 programs were built with.
CRIDCALC_ENTRY_1_1(cridcalc_fit_arrays_threaded)
int32_t cridcalc_fit_arrays_threaded_1_1(const cridcalc_shape *shape, const cridcalc_inputs *in,
                                         const Settings_1_1 *settings, const cridcalc_outputs *out, int32_t threads,
                                         cridcalc_message_fn messages, void *user, cridcalc_outcome *outcome)
{
    return cridcalc_fit_arrays_threaded(shape, in, Given(settings).get(), out, threads, messages, user, outcome);
}

CRIDCALC_ENTRY_1_1(cridcalc_fit_arrays)
int32_t cridcalc_fit_arrays_1_1(const cridcalc_shape *shape, const cridcalc_inputs *in, const Settings_1_1 *settings,
                                const cridcalc_outputs *out, cridcalc_message_fn messages, void *user,
                                cridcalc_outcome *outcome)
{
    return cridcalc_fit_arrays(shape, in, Given(settings).get(), out, messages, user, outcome);
}

// The load and store callbacks run inside this call, while the converted settings are still alive.
CRIDCALC_ENTRY_1_1(cridcalc_fit_tiles_threaded)
int32_t cridcalc_fit_tiles_threaded_1_1(const cridcalc_shape *shape, const Settings_1_1 *settings, cridcalc_tile_fn load,
                                        cridcalc_tile_fn store, void *tile_user, int32_t threads,
                                        cridcalc_message_fn messages, void *user, cridcalc_outcome *outcome)
{
    return cridcalc_fit_tiles_threaded(shape, Given(settings).get(), load, store, tile_user, threads, messages, user,
                                       outcome);
}

CRIDCALC_ENTRY_1_1(cridcalc_fit_tiles)
int32_t cridcalc_fit_tiles_1_1(const cridcalc_shape *shape, const Settings_1_1 *settings, cridcalc_tile_fn load,
                               cridcalc_tile_fn store, void *tile_user, cridcalc_message_fn messages, void *user,
                               cridcalc_outcome *outcome)
{
    return cridcalc_fit_tiles(shape, Given(settings).get(), load, store, tile_user, messages, user, outcome);
}

CRIDCALC_ENTRY_1_1(cridcalc_settings_to_info)
void cridcalc_settings_to_info_1_1(const Settings_1_1 *settings, int64_t reads, ExposureInfo *info)
{
    cridcalc_settings_to_info(Given(settings).get(), reads, info);
}

CRIDCALC_ENTRY_1_1_ONLY(cridcalc_settings_of_info) Settings_1_1 cridcalc_settings_of_info_1_1(const ExposureInfo *info)
{
    cridcalc_settings s;
    // Passing the full size of s lets every current field be filled in; old_layout then keeps the
    // six that 1.1 knows.
    cridcalc_init_settings_of_info(&s, sizeof s, info);
    return old_layout(s);
}

// The settings are converted anew on each call, so once per pixel for a caller that loops;
// cridcalc_zeroth_read_pixels converts them once for whole planes.
CRIDCALC_ENTRY_1_1(cridcalc_takes_zeroth_read)
int32_t cridcalc_takes_zeroth_read_1_1(const Settings_1_1 *settings, int16_t zeroth_dq, int16_t trigger_dq)
{
    return cridcalc_takes_zeroth_read(Given(settings).get(), zeroth_dq, trigger_dq);
}

CRIDCALC_ENTRY_1_1(cridcalc_zeroth_read_pixels)
int32_t cridcalc_zeroth_read_pixels_1_1(const Settings_1_1 *settings, int64_t rows, int64_t cols,
                                        const cridcalc_array2 *zeroth_dq, const cridcalc_array2 *trigger_dq,
                                        const cridcalc_array2 *taken, cridcalc_outcome *outcome)
{
    return cridcalc_zeroth_read_pixels(Given(settings).get(), rows, cols, zeroth_dq, trigger_dq, taken, outcome);
}

// The pixel's result is written straight into the caller's struct, so cridcalc_pixel_result is
// bound to its 1.1 layout as well.
CRIDCALC_ENTRY_1_1(cridcalc_explain_pixel)
int32_t cridcalc_explain_pixel_1_1(int64_t reads, const float *sci, const float *err, const int16_t *dq,
                                   const float *time, const Settings_1_1 *settings, cridcalc_pixel_result *result,
                                   int16_t *sample_dq, uint8_t *roles, cridcalc_outcome *outcome)
{
    return cridcalc_explain_pixel(reads, sci, err, dq, time, Given(settings).get(), result, sample_dq, roles,
                                  outcome);
}

}  // extern "C"
