// The reentrant core: the multi-sample fit of a block of pixels, taking all
// of its state from its arguments (no globals, no host calls, no
// messages), so that any number of threads run it at once on blocks of
// their own. The library's records and the array interface's arrays both
// reach it through a BlockView.
#ifndef CRIDCALC_BLOCK_FIT_H
#define CRIDCALC_BLOCK_FIT_H

#include <cstdint>

#include "block_view.h"
#include "optimal_work.h"
#include "rampfit.h"
#include "row_segment.h"
#include "settings.h"

namespace cridcalc {

// One pixel's ramp, sample m from read m, and the fit's scratch.
struct RampBuffers {
    explicit RampBuffers(int n) : sci(n), err(n), dq(n), time(n), work(n) {}
    bool ok() const { return sci.ok() && err.ok() && dq.ok() && time.ok() && work.ok(); }

    ScratchArray<float> sci, err;
    ScratchArray<int16_t> dq;
    ScratchArray<float> time;
    FitWork work;
};

// What one thread needs to fit blocks of ramps of up to n samples by the
// given method, allocated before any result is written.
struct DriverScratch {
    explicit DriverScratch(int n, bool optimal_method = false)
        : ramp(n), segment(n), optimal(optimal_method ? n : 0)
    {
    }
    bool ok() const { return ramp.ok() && segment.ok() && (optimal.capacity() == 0 || optimal.ok()); }
    bool fits_optimal() const { return optimal.capacity() > 0; }

    RampBuffers ramp;
    SegmentWork segment;
    OptimalWork optimal;
};

// Visits every pixel of the block once.
using BlockVisit = void (*)(const Settings &s, const BlockView &v, DriverScratch &scratch);

// Row by row in segments of the given path, the per-pixel path taking what
// is left of each row; every pixel of the block is finished on return.
void visit_row_segments(const SegmentPath &path, const Settings &s, const BlockView &v,
                        DriverScratch &scratch);
// The same with the widest path the processor runs.
void visit_best_segments(const Settings &s, const BlockView &v, DriverScratch &scratch);

// How the step treated one sample of a pixel. The values are the array
// interface's role codes.
enum class SampleRole : uint8_t {
    fitted = 0,         // in the last fit
    zeroth = 1,         // the zeroth read, never fitted
    spike = 2,          // rejected by the fit as a spike: left out
    jump = 3,           // rejected by the fit at a jump: stitched out
    forced = 4,         // one of the first samples rejected on request: stitched out
    flagged = 5,        // flagged beforehand: stitched out
    flagged_spike = 6,  // flagged beforehand with the spike flag: left out
    substituted = 7,    // the zeroth read whose values are the pixel's result
    not_fitted = 8,     // a later read of a substituted pixel
};

// Whether pixel (r, c) takes its result straight from its zeroth read,
// and that result written.
bool zeroth_read_pixel(const Settings &s, const BlockView &v, int r, int c);
void write_zeroth_read(const Settings &s, const BlockView &v, int r, int c);

// Gathers pixel (r, c), fits it with fitsamps and writes its results and
// rejection flags, or takes its result from the zeroth read. With roles
// (one per sample), also tells how each sample was treated; the results
// are the same bits either way.
void process_pixel(const Settings &s, const BlockView &v, int r, int c, RampBuffers &ramp,
                   SampleRole *roles = nullptr);

}  // namespace cridcalc

#endif
