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

// Storage for one sample of every lane of the widest segment: eleven
// vectors of kMaxLanes values.
constexpr int kMaxLanes = 16;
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
    unsigned pooled_lanes = 0;  // lane l of the pool holds a pixel when bit l is set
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

// Each wider path runs only where the processor has its instruction set.
SegmentPath narrow_segment_path();  // 4 lanes, SSE2 on x86-64, generic vectors elsewhere
SegmentPath wide_segment_path();    // 8 lanes, AVX2; built on x86-64 only
SegmentPath widest_segment_path();  // 16 lanes, AVX-512 F, DQ, BW and VL; built on x86-64 only

// The paths the processor runs, narrowest first.
struct SegmentPaths {
    SegmentPath path[3];
    int count;
};
SegmentPaths runnable_segment_paths();
SegmentPath best_segment_path();  // the widest of them

}  // namespace cridcalc

#endif
