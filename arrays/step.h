// The step of one call of the array interface: its settings as the core
// takes them, its report, and the scratch of each of its workers.
#ifndef CRIDCALC_ARRAYS_STEP_H
#define CRIDCALC_ARRAYS_STEP_H

#include <memory>

#include "block_fit.h"
#include "cridcalc/arrays.h"

namespace arrays {

// The caller's settings as the core takes them, for ramps of `reads`.
cridcalc::Settings core_settings(const cridcalc_settings &given, int64_t reads);

struct Step {
    cridcalc::Settings settings;  // resolved: the threshold used
    bool performed;               // multi-sample readout: the ramps are fitted
    cridcalc::SegmentPath path;   // the widest the processor runs

    Step(const cridcalc_settings &given, int64_t reads);

    // The core on the block, or, for a skipped step, zeros in its results
    // (its flag words stay as they are).
    void run(const cridcalc::BlockView &v, cridcalc::DriverScratch &scratch) const;

    // The settings report or the skip warning, once, to the caller.
    void report(cridcalc_message_fn messages, void *user) const;
};

// One core scratch per worker, each for ramps of the exposure's reads by
// the step's method.
class WorkerScratch {
public:
    WorkerScratch(int workers, int64_t reads, bool optimal);
    bool ok() const { return ok_; }
    cridcalc::DriverScratch &operator[](int worker) { return *scratch_[worker]; }

private:
    std::unique_ptr<std::unique_ptr<cridcalc::DriverScratch>[]> scratch_;
    bool ok_;
};

// The threads a call asks for: `threads`, or cridcalc_default_threads()
// for 0.
int requested_threads(int32_t threads);

// The worker count of a call: the threads it asks for, no more than there
// are pieces of work.
int worker_count(int32_t threads, int64_t pieces);

}  // namespace arrays

#endif
