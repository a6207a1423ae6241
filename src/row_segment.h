// The fit of a row segment: adjacent pixels of one row, which lie side by
// side in every plane, fitted together with each pixel in a lane of its own.
// Every lane goes through exactly the operations, in exactly the order, that
// fitsamps applies to a single ramp; a lane only adds, subtracts, multiplies,
// divides, takes square roots and compares, and those are correctly rounded
// in vector registers as in scalar ones, so the bits depend neither on the
// lane count nor on the instruction set.
#ifndef CRIDCALC_ROW_SEGMENT_H
#define CRIDCALC_ROW_SEGMENT_H

#include <cstdint>

#include "block_view.h"
#include "scratch.h"
#include "settings.h"

namespace cridcalc {

// The lane counts of the paths in segment_targets.def, narrowest first.
constexpr int kSegmentLanes[] = {
#define CRIDCALC_SEGMENT_TARGET(lanes, ...) lanes,
#include "segment_targets.def"
#undef CRIDCALC_SEGMENT_TARGET
};
constexpr int kSegmentTargets = sizeof kSegmentLanes / sizeof kSegmentLanes[0];
constexpr int kMaxLanes = kSegmentLanes[kSegmentTargets - 1];
constexpr bool narrowest_first()
{
    for (int k = 1; k < kSegmentTargets; ++k)
        if (kSegmentLanes[k] <= kSegmentLanes[k - 1]) return false;
    return true;
}
static_assert(narrowest_first(), "segment_targets.def lists the paths narrowest first");
static_assert(kMaxLanes <= 64, "a lane mask of uint64_t holds every lane");

// Storage for one sample of every lane of the widest segment: eleven
// vectors of kMaxLanes values.
struct alignas(64) SampleBlock {
    unsigned char bytes[11 * kMaxLanes * 4];
};

// A pixel whose fit outlasts its segment's first pass waits in a pool with
// others of its kind, so that later passes fit a full vector of them. Lane
// l of the pool holds the pixel at row[l] and col[l] of the block, with the
// OR of its stored flag words, combined[l].
struct PooledPixels {
    int32_t row[kMaxLanes], col[kMaxLanes];
    int32_t combined[kMaxLanes];
};

// The ramps of two segments (the one being fitted and the next, being
// gathered) and of the pool, allocated once per call for ramps of up to n
// samples; a segment path lays its vectors out in them.
class SegmentWork {
public:
    explicit SegmentWork(std::size_t n) : samples(2 * n), pool(n) {}
    bool ok() const { return samples.ok() && pool.ok(); }

    ScratchArray<SampleBlock> samples, pool;
    PooledPixels pooled = {};
    uint64_t pooled_lanes = 0;  // lane l of the pool holds a pixel when bit l is set
};

// Processes the pixels of row r of the block from column 0 on, in
// segments of `lanes` adjacent pixels, as many segments as fit in the
// block's columns, exactly as the per-pixel path does: zeroth-read
// substitution or gather, fit, results and input flags. Returns the first
// column it left to the caller. A pixel that needs more passes waits in the
// work's pool with its input flags untouched and its results provisional,
// until a later call or the path's finish completes it. The work holds
// ramps of s.samples samples; its pool holds pixels of one block only.
using SegmentRowFit = int (*)(const Settings &s, const BlockView &v, int r, SegmentWork &work);
// Finishes every pixel still in the pool.
using SegmentFinish = void (*)(const Settings &s, const BlockView &v, SegmentWork &work);

struct SegmentPath {
    int lanes;
    SegmentRowFit fit_row;
    SegmentFinish finish;
};

// The path of a width of segment_targets.def (row_segment_<lanes>.cpp),
// defined where the build makes it.
template <int kLanes>
SegmentPath segment_path();

// The paths the processor runs, narrowest first.
struct SegmentPaths {
    SegmentPath path[kSegmentTargets];
    int count;
};
SegmentPaths runnable_segment_paths();
SegmentPath best_segment_path();  // the widest of them

}  // namespace cridcalc

#endif
