// The array interface's entry points: the tile loop that both the streaming
// call and the in-memory call run, and the copies between the caller's
// strided arrays and one tile's records.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "checks.h"
#include "cridcalc/arrays.h"
#include "cridcalc/cridcalc.h"
#include "message_relay.h"
#include "tile_records.h"

namespace arrays {
namespace {

// The library's `status` and `MsgText`, and the message relay, are
// process-wide: one exposure at a time.
std::mutex exposure_lock;

// Copies rows x cols elements of `Bytes` bytes each between two strided
// planes, bit for bit; rows of contiguous elements in one piece.
template <size_t Bytes>
void copy_plane(const void *from, const ptrdiff_t from_stride[2], void *to, const ptrdiff_t to_stride[2],
                int64_t rows, int64_t cols)
{
    const char *src = static_cast<const char *>(from);
    char *dst = static_cast<char *>(to);
    const bool contiguous = from_stride[1] == Bytes && to_stride[1] == Bytes;
    for (int64_t r = 0; r < rows; ++r, src += from_stride[0], dst += to_stride[0]) {
        if (contiguous) {
            std::memcpy(dst, src, static_cast<size_t>(cols) * Bytes);
            continue;
        }
        const char *s = src;
        char *d = dst;
        for (int64_t c = 0; c < cols; ++c, s += from_stride[1], d += to_stride[1]) std::memcpy(d, s, Bytes);
    }
}

// The element [k][row][col] of a 3-D array, [row][col] of a 2-D one.
char *at(const cridcalc_array3 &a, int64_t k, int64_t row, int64_t col)
{
    return static_cast<char *>(a.data) + k * a.stride[0] + row * a.stride[1] + col * a.stride[2];
}

char *at(const cridcalc_array2 &a, int64_t row, int64_t col)
{
    return static_cast<char *>(a.data) + row * a.stride[0] + col * a.stride[1];
}

// The tile's part of an exposure-wide array, to or from the tile's view.
template <size_t Bytes>
void load_stack(const cridcalc_array3 &exposure, const cridcalc_array3 &view, const cridcalc_tile &t)
{
    for (int64_t k = 0; k < t.reads; ++k)
        copy_plane<Bytes>(at(exposure, k, t.row0, t.col0), exposure.stride + 1, at(view, k, 0, 0), view.stride + 1,
                          t.rows, t.cols);
}

template <size_t Bytes>
void store_stack(const cridcalc_array3 &view, const cridcalc_array3 &exposure, const cridcalc_tile &t)
{
    for (int64_t k = 0; k < t.reads; ++k)
        copy_plane<Bytes>(at(view, k, 0, 0), view.stride + 1, at(exposure, k, t.row0, t.col0), exposure.stride + 1,
                          t.rows, t.cols);
}

template <size_t Bytes>
void store_plane(const cridcalc_array2 &view, const cridcalc_array2 &exposure, const cridcalc_tile &t)
{
    copy_plane<Bytes>(view.data, view.stride, at(exposure, t.row0, t.col0), exposure.stride, t.rows, t.cols);
}

struct ExposureArrays {
    const cridcalc_inputs *in;
    const cridcalc_outputs *out;
};

int load_from_arrays(const cridcalc_tile *tile, void *user)
{
    const cridcalc_inputs &in = *static_cast<const ExposureArrays *>(user)->in;
    load_stack<4>(in.sci, tile->in.sci, *tile);
    load_stack<4>(in.err, tile->in.err, *tile);
    load_stack<2>(in.dq, tile->in.dq, *tile);
    load_stack<4>(in.time, tile->in.time, *tile);
    return 0;
}

int store_to_arrays(const cridcalc_tile *tile, void *user)
{
    const cridcalc_outputs &out = *static_cast<const ExposureArrays *>(user)->out;
    store_plane<4>(tile->out.sci, out.sci, *tile);
    store_plane<4>(tile->out.err, out.err, *tile);
    store_plane<2>(tile->out.dq, out.dq, *tile);
    store_plane<2>(tile->out.samp, out.samp, *tile);
    store_plane<4>(tile->out.time, out.time, *tile);
    store_stack<2>(tile->out.sample_dq, out.sample_dq, *tile);
    return 0;
}

void succeed(cridcalc_outcome *outcome)
{
    outcome->status = CRIDCALC_ARRAYS_OK;
    outcome->text[0] = '\0';
}

// The tiles strip by strip, left to right within a strip; one do_cridcalc
// call on the same records for each. Runs with the exposure lock held, on
// a checked shape.
int32_t run_tiles(const cridcalc_shape &shape, const cridcalc_settings &settings, cridcalc_tile_fn load,
                  cridcalc_tile_fn store, void *tile_user, cridcalc_message_fn messages, void *user,
                  cridcalc_outcome *outcome)
{
    TileRecords records(static_cast<int>(shape.reads), settings);
    if (!records.ok())
        return refuse(outcome, CRIDCALC_ARRAYS_E_NO_MEMORY, "the records of one tile of %lld reads (%.1f MB)",
                      static_cast<long long>(shape.reads),
                      static_cast<double>(group_stack_size(static_cast<size_t>(shape.reads))) / 1e6);
    MessageRelay relay(messages, user);
    cridcalc_tile tile{};
    records.describe(&tile);
    tile.reads = shape.reads;
    for (tile.row0 = 0; tile.row0 < shape.rows; tile.row0 += PLANE_ROWS) {
        tile.rows = std::min<int64_t>(PLANE_ROWS, shape.rows - tile.row0);
        for (tile.col0 = 0; tile.col0 < shape.cols; tile.col0 += PLANE_COLS) {
            tile.cols = std::min<int64_t>(PLANE_COLS, shape.cols - tile.col0);
            if (load(&tile, tile_user) != 0)
                return refuse(outcome, CRIDCALC_ARRAYS_E_STOPPED, "load stopped at the tile of row %lld, column %lld",
                              static_cast<long long>(tile.row0), static_cast<long long>(tile.col0));
            if (records.run(static_cast<int>(tile.rows), static_cast<int>(tile.cols)) != 0)
                return refuse(outcome, CRIDCALC_ARRAYS_E_LIBRARY,
                              "do_cridcalc refused the tile of row %lld, column %lld (status %d)",
                              static_cast<long long>(tile.row0), static_cast<long long>(tile.col0),
                              static_cast<int>(status));
            if (store != nullptr && store(&tile, tile_user) != 0)
                return refuse(outcome, CRIDCALC_ARRAYS_E_STOPPED, "store stopped at the tile of row %lld, column %lld",
                              static_cast<long long>(tile.row0), static_cast<long long>(tile.col0));
        }
    }
    outcome->threshold_used = records.threshold_used();
    outcome->step_performed = records.step_performed() ? 1 : 0;
    succeed(outcome);
    return CRIDCALC_ARRAYS_OK;
}

// Where a caller passes no outcome, the status alone comes back.
cridcalc_outcome *outcome_or(cridcalc_outcome *outcome, cridcalc_outcome *local)
{
    return outcome != nullptr ? outcome : local;
}

void start_outcome(cridcalc_outcome *outcome, const cridcalc_settings *settings)
{
    succeed(outcome);
    outcome->threshold_used = settings != nullptr ? settings->reject_threshold : 0.0f;
    outcome->step_performed = 0;
}

}  // namespace
}  // namespace arrays

extern "C" {

cridcalc_settings cridcalc_default_settings(void)
{
    cridcalc_settings settings{};
    settings.readout_mode = MULTI_SAMPLE_MODE;
    settings.data_units = UNITS_COUNTS;
    return settings;
}

const char *cridcalc_arrays_strerror(int32_t status)
{
    switch (status) {
    case CRIDCALC_ARRAYS_OK: return "success";
    case CRIDCALC_ARRAYS_E_SIZE: return "a size is zero, negative or too large";
    case CRIDCALC_ARRAYS_E_READS: return "the number of reads cannot be processed";
    case CRIDCALC_ARRAYS_E_LAYOUT: return "an array is null, misaligned or overlaps itself";
    case CRIDCALC_ARRAYS_E_OVERLAP: return "an output overlaps an input or another output";
    case CRIDCALC_ARRAYS_E_NO_MEMORY: return "one tile's records could not be allocated";
    case CRIDCALC_ARRAYS_E_LIBRARY: return "libcridcalc refused a tile";
    case CRIDCALC_ARRAYS_E_STOPPED: return "a tile callback stopped the exposure";
    default: return "unknown status";
    }
}

int32_t cridcalc_fit_arrays(const cridcalc_shape *shape, const cridcalc_inputs *in, const cridcalc_settings *settings,
                            const cridcalc_outputs *out, cridcalc_message_fn messages, void *user,
                            cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    outcome = arrays::outcome_or(outcome, &local);
    arrays::start_outcome(outcome, settings);
    if (int32_t refused = arrays::check_exposure(shape, settings, outcome)) return refused;
    if (int32_t refused = arrays::check_arrays(*shape, in, out, outcome)) return refused;
    arrays::ExposureArrays exposure{in, out};
    std::lock_guard<std::mutex> hold(arrays::exposure_lock);
    return arrays::run_tiles(*shape, *settings, arrays::load_from_arrays, arrays::store_to_arrays, &exposure,
                             messages, user, outcome);
}

int32_t cridcalc_fit_tiles(const cridcalc_shape *shape, const cridcalc_settings *settings, cridcalc_tile_fn load,
                           cridcalc_tile_fn store, void *tile_user, cridcalc_message_fn messages, void *user,
                           cridcalc_outcome *outcome)
{
    cridcalc_outcome local;
    outcome = arrays::outcome_or(outcome, &local);
    arrays::start_outcome(outcome, settings);
    if (int32_t refused = arrays::check_exposure(shape, settings, outcome)) return refused;
    if (load == nullptr) return arrays::refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the load callback is NULL");
    std::lock_guard<std::mutex> hold(arrays::exposure_lock);
    return arrays::run_tiles(*shape, *settings, load, store, tile_user, messages, user, outcome);
}

}  // extern "C"
