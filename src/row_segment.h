// The fit of a row segment: kLanes adjacent pixels of one row, which lie
// side by side in every plane, fitted together with each pixel in a lane of
// its own. Every lane goes through exactly the operations, in exactly the
// order, that fitsamps applies to a single ramp; a lane only adds, subtracts,
// multiplies, divides and compares, and those are correctly rounded in
// vector registers as in scalar ones, so the bits do not depend on the
// instruction set the compiler targets.
#ifndef CRIDCALC_ROW_SEGMENT_H
#define CRIDCALC_ROW_SEGMENT_H

#include <cstdint>

#include "cridcalc/records.h"
#include "scratch.h"
#include "settings.h"

namespace cridcalc {

constexpr int kLanes = 4;

// One value per lane.
typedef float LaneFloats __attribute__((vector_size(kLanes * sizeof(float))));
typedef int32_t LaneInts __attribute__((vector_size(kLanes * sizeof(int32_t))));

// The ramps of one segment, sample-major ([sample][lane]), allocated once
// per call for ramps of up to capacity() samples.
class SegmentWork {
public:
    explicit SegmentWork(std::size_t n)
        : sci(n), err(n), time(n), weight(n), work_sci(n), work_time(n), diff(n), dq(n)
    {
    }
    bool ok() const
    {
        return sci.ok() && err.ok() && time.ok() && weight.ok() && work_sci.ok() &&
               work_time.ok() && diff.ok() && dq.ok();
    }

    // The gathered ramps and each sample's fit weight 1/err^2, which no pass
    // changes; then the working ramp and residuals of the current pass (the
    // working uncertainty is err itself); then the flag words.
    ScratchArray<LaneFloats> sci, err, time, weight;
    ScratchArray<LaneFloats> work_sci, work_time, diff;
    ScratchArray<LaneInts> dq;
};

// Processes the pixels (r, c0) .. (r, c0 + kLanes - 1) exactly as the
// per-pixel path does: zeroth-read substitution or gather, fit, results
// and input flags. work must hold at least s.samples samples.
void fit_row_segment(const Settings &s, GroupStack *stack, ImageGroup *out, int r, int c0,
                     SegmentWork &work);

}  // namespace cridcalc

#endif
