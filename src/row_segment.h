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

#include "cridcalc/records.h"
#include "scratch.h"
#include "settings.h"

namespace cridcalc {

// Storage for one sample of every lane of the widest segment.
constexpr int kMaxLanes = 8;
struct alignas(32) LaneBlock {
    unsigned char bytes[kMaxLanes * 4];
};

// The ramps of one segment, allocated once per call for ramps of up to
// capacity() samples; a segment path lays its vectors out in them.
class SegmentWork {
public:
    explicit SegmentWork(std::size_t n)
        : sci(n), err(n), time(n), weight(n), sci_step(n), time_step(n), spike_margin(n),
          work_sci(n), work_time(n), diff(n), dq(n)
    {
    }
    bool ok() const
    {
        return sci.ok() && err.ok() && time.ok() && weight.ok() && sci_step.ok() &&
               time_step.ok() && spike_margin.ok() && work_sci.ok() && work_time.ok() &&
               diff.ok() && dq.ok();
    }

    ScratchArray<LaneBlock> sci, err, time, weight, sci_step, time_step, spike_margin;
    ScratchArray<LaneBlock> work_sci, work_time, diff, dq;
};

// Processes the pixels (r, c0) .. (r, c0 + lanes - 1) exactly as the
// per-pixel path does: zeroth-read substitution or gather, fit, results
// and input flags. The work holds at least s.samples samples.
using SegmentFit = void (*)(const Settings &s, GroupStack *stack, ImageGroup *out, int r,
                            int c0, SegmentWork &work);

struct SegmentPath {
    int lanes;
    SegmentFit fit;
};

SegmentPath narrow_segment_path();  // 4 lanes, SSE2 (every x86-64)
SegmentPath wide_segment_path();    // 8 lanes, AVX2; only where the processor has it
SegmentPath best_segment_path();    // the wide path where the processor allows

}  // namespace cridcalc

#endif
