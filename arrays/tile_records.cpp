/*
 * Lets do_cridcalc work on strided views of its own record blocks, so this code copies no samples
 * or results. The constructor allocates the blocks and writes the settings once. After ok(), the
 * planes are filled through describe()'s views, and run() then passes the same memory to the
 * library for each tile.
 */
#include "tile_records.h"

#include <cstddef>

#include "cridcalc/cridcalc.h"

namespace arrays {
namespace {

Block zeroed(size_t bytes) { return Block(static_cast<unsigned char *>(std::calloc(1, bytes))); }

template <typename T>
cridcalc_array3 stack_plane(GroupStack *stack, int reads, T (ImageGroup::*plane)[PLANE_ROWS][PLANE_COLS])
{
    // Read 0 is the stack's last group; later reads lie at lower addresses.
    ImageGroup *zeroth = stack_group(stack, static_cast<size_t>(reads) - 1);
    // The cast comes before the minus because negating an unsigned size would wrap. With 3 reads,
    // read 0 is group 2 and read 2, two strides lower, is group 0.
    return {&(zeroth->*plane)[0][0],
            {-static_cast<ptrdiff_t>(sizeof(ImageGroup)), PLANE_COLS * sizeof(T), sizeof(T)}};
}

template <typename T>
cridcalc_array2 group_plane(ImageGroup *group, T (ImageGroup::*plane)[PLANE_ROWS][PLANE_COLS])
{
    return {&(group->*plane)[0][0], {PLANE_COLS * sizeof(T), sizeof(T)}};
}

}  // namespace

TileRecords::TileRecords(int reads, const cridcalc_settings &settings)
    : reads_(reads),
      info_(zeroed(sizeof(ExposureInfo))),
      stack_(zeroed(group_stack_size(static_cast<size_t>(reads)))),
      out_(zeroed(sizeof(ImageGroup)))
{
    // A refused block is null, so nothing may be written through info().
    if (!ok()) return;
    ExposureInfo *record = info();
    record->sample_count = static_cast<int16_t>(reads);
    record->readout_mode = settings.readout_mode;
    record->data_units = settings.data_units;
    record->reject_threshold = settings.reject_threshold;
    record->reject_first = settings.reject_first;
    record->zread_switch = settings.zread_switch;
    record->zread_time = settings.zread_time;
    record->step_performed = 1;  // the single-read path sets it to 0
}

void TileRecords::describe(cridcalc_tile *tile) const
{
    tile->in = {stack_plane(stack(), reads_, &ImageGroup::sci), stack_plane(stack(), reads_, &ImageGroup::err),
                stack_plane(stack(), reads_, &ImageGroup::dq), stack_plane(stack(), reads_, &ImageGroup::time)};
    // Needs tile->in set first, as its dq view is reused here.
    tile->out = {group_plane(out(), &ImageGroup::sci),  group_plane(out(), &ImageGroup::err),
                 group_plane(out(), &ImageGroup::dq),   group_plane(out(), &ImageGroup::samp),
                 group_plane(out(), &ImageGroup::time), tile->in.dq};
}

int32_t TileRecords::run(int rows, int cols)
{
    // The tile's size goes into group 0 before each call, since it can change from tile to tile.
    ImageGroup *last_read = stack_group(stack(), 0);
    last_read->row_count = static_cast<int16_t>(rows);
    last_read->col_count = static_cast<int16_t>(cols);
    void *argv[3] = {info(), stack(), out()};
    return do_cridcalc(3, argv);
}

}  // namespace arrays
