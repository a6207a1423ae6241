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

// Storage for one sample of every lane of the widest segment: eleven
// vectors of kMaxLanes values.
constexpr int kMaxLanes = 8;
struct alignas(32) SampleBlock {
    unsigned char bytes[11 * kMaxLanes * 4];
};

// The ramps of one segment, allocated once per call for ramps of up to
// capacity() samples; a segment path lays its vectors out in them.
class SegmentWork {
public:
    explicit SegmentWork(std::size_t n) : samples(n) {}
    bool ok() const { return samples.ok(); }

    ScratchArray<SampleBlock> samples;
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

// Each wider path runs only where the processor has its instruction set.
SegmentPath narrow_segment_path();  // 4 lanes, SSE2 on x86-64, generic vectors elsewhere
SegmentPath wide_segment_path();    // 8 lanes, AVX2; built on x86-64 only
SegmentPath best_segment_path();    // the wide path where the processor has AVX2

}  // namespace cridcalc

#endif
