// Internals of the multi-sample driver shared by its two pixel paths: the
// settings of one call, the per-pixel path and the call frame that checks
// the records, allocates, reports and then visits the pixels.
#ifndef CRIDCALC_MCRID_H
#define CRIDCALC_MCRID_H

#include <cstdint>

#include "cridcalc/records.h"
#include "rampfit.h"
#include "row_segment.h"
#include "settings.h"

namespace cridcalc {

// One pixel's ramp, sample m from group samples-1-m, and the fit's scratch.
struct RampBuffers {
    explicit RampBuffers(int n) : sci(n), err(n), dq(n), time(n), work(n) {}
    bool ok() const { return sci.ok() && err.ok() && dq.ok() && time.ok() && work.ok(); }

    ScratchArray<float> sci, err;
    ScratchArray<int16_t> dq;
    ScratchArray<float> time;
    FitWork work;
};

// Everything a call allocates, once, before any record is changed.
struct DriverScratch {
    explicit DriverScratch(int n) : ramp(n), segment(n) {}
    bool ok() const { return ramp.ok() && segment.ok(); }

    RampBuffers ramp;
    SegmentWork segment;
};

// Visits every pixel of the rectangle rows x cols once.
using PixelVisit = void (*)(const Settings &s, GroupStack *stack, ImageGroup *out, int rows,
                            int cols, DriverScratch &scratch);

// The library's visits: row by row in segments of the given path, or of
// the widest path the processor runs (what r_mcrid uses).
void visit_row_segments(const SegmentPath &path, const Settings &s, GroupStack *stack,
                        ImageGroup *out, int rows, int cols, DriverScratch &scratch);
void visit_best_segments(const Settings &s, GroupStack *stack, ImageGroup *out, int rows,
                         int cols, DriverScratch &scratch);

// The whole multi-sample call with the given visiting order: refusals,
// default threshold, settings report, the visit, status.
int32_t run_multi_sample(ExposureInfo *info, GroupStack *stack, ImageGroup *out,
                         PixelVisit visit);

// Gathers pixel (r, c), fits it with fitsamps and writes its results and
// rejection flags, or takes its result from the zeroth read.
void process_pixel(const Settings &s, GroupStack *stack, ImageGroup *out, int r, int c,
                   RampBuffers &ramp);

}  // namespace cridcalc

#endif
