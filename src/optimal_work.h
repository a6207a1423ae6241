// The state of the optimal method for a batch of pixels, one in each lane
// of vectors of doubles, and the vector kernels that fit it, compiled once
// per instruction set (optimal_kernel_impl.h). Kernels take and give
// vectors through memory only: their compilations differ in how vectors
// pass in registers.
#ifndef CRIDCALC_OPTIMAL_WORK_H
#define CRIDCALC_OPTIMAL_WORK_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "scratch.h"

namespace cridcalc {

// The alignment is explicit: without it each compilation would give the
// vectors the alignment of its own registers.
constexpr int kOptimalLanes = 8;
typedef double OptimalLanes __attribute__((vector_size(kOptimalLanes * sizeof(double)), aligned(64)));

// Per read: its time, and the marks the fit gives it ([read][lane] words).
// Per difference k (between reads k and k+1): its value, time step,
// whether it is kept (1) or dropped (0), and the kernels' working rows.
struct OptimalWork {
    explicit OptimalWork(std::size_t n) : rows(kRows * n), marks(n * kOptimalLanes)
    {
        OptimalLanes *row = reinterpret_cast<OptimalLanes *>(rows.data());
        for (OptimalLanes **p : {&time, &diff, &step, &keep, &off, &pivot, &u, &v, &inverse}) {
            *p = row;
            row += n;
        }
    }
    bool ok() const { return rows.ok() && marks.ok(); }
    std::size_t capacity() const { return marks.size() / kOptimalLanes; }

    OptimalLanes *time;
    OptimalLanes *diff, *step, *keep, *off, *pivot, *u, *v, *inverse;

private:
    static constexpr int kRows = 9;
    struct alignas(64) Row {
        unsigned char bytes[sizeof(OptimalLanes)];
    };
    ScratchArray<Row> rows;

public:
    ScratchArray<int16_t> marks;
};

// Each lane's noise model: read noise squared (counts^2) and 1 / gain.
struct OptimalNoise {
    OptimalLanes read_noise2, inverse_gain;
};

struct OptimalFit {
    OptimalLanes rate, variance;  // the slope and its variance; 0 without a kept difference
    OptimalLanes model_rate;      // the rate the covariance was built at
};

// Each lane's largest chi-square drop (0 for none), at which difference
// (a jump) or first difference of which read (an outlier), and which kind
// (1 an outlier, 0 a jump).
struct OptimalCandidate {
    OptimalLanes drop, index, outlier;
};

struct OptimalKernel {
    // The round's fit over the kept differences of m, with the covariance
    // at a robust start rate. Leaves in the work the factored covariance
    // and u = C^-1 dt, v = C^-1 d.
    void (*fit)(int m, const OptimalNoise &noise, OptimalWork &w, OptimalFit &out);
    // The best candidate from the last fit.
    void (*candidate)(int m, const OptimalFit &fit, OptimalWork &w, OptimalCandidate &out);
    // The read-noise and shot-noise parts of the last fit's variance.
    void (*variance_parts)(int m, const OptimalNoise &noise, const OptimalFit &fit, const OptimalWork &w,
                           OptimalLanes &read_part, OptimalLanes &shot_part);
};

// The kernels for the instruction sets of the row segments of kLanes lanes
// (a line of segment_targets.def), built where those are.
template <int kLanes>
OptimalKernel optimal_kernel();
// Those of the widest row segments the processor runs.
OptimalKernel best_optimal_kernel();

}  // namespace cridcalc

#endif
