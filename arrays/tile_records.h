// One tile's records: the ExposureInfo, a GroupStack of every read and the
// output ImageGroup that one do_cridcalc call takes, allocated once per
// exposure and reused from tile to tile, with views into them in the array
// interface's read order.
#ifndef CRIDCALC_ARRAYS_TILE_RECORDS_H
#define CRIDCALC_ARRAYS_TILE_RECORDS_H

#include <cstdlib>
#include <memory>

#include "cridcalc/arrays.h"
#include "cridcalc/records.h"

namespace arrays {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

class TileRecords {
public:
    // Zero-filled records for `reads` groups with the exposure's settings;
    // ok() is false when they could not be allocated.
    TileRecords(int reads, const cridcalc_settings &settings);

    bool ok() const { return info_ && stack_ && out_; }

    // Views of the planes: tile->in over the stack's groups (read k is group
    // reads-1-k), tile->out over the output group, out.sample_dq = in.dq.
    void describe(cridcalc_tile *tile) const;

    // Runs do_cridcalc on the tile's rows x cols pixels; returns its result.
    int32_t run(int rows, int cols);

    float threshold_used() const { return info()->reject_threshold; }
    bool step_performed() const { return info()->step_performed != 0; }

private:
    ExposureInfo *info() const { return reinterpret_cast<ExposureInfo *>(info_.get()); }
    GroupStack *stack() const { return reinterpret_cast<GroupStack *>(stack_.get()); }
    ImageGroup *out() const { return reinterpret_cast<ImageGroup *>(out_.get()); }

    int reads_;
    Block info_, stack_, out_;
};

}  // namespace arrays

#endif
