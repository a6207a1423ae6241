// An independent model of the optimal method in double precision: the
// covariance of the kept read differences as a dense matrix, inverted by
// Gauss-Jordan elimination, and every candidate refitted with a design of
// its own (no closed forms), the best taken by searching all of them.
#ifndef CRIDCALC_TESTS_OPTIMAL_MODEL_H
#define CRIDCALC_TESTS_OPTIMAL_MODEL_H

#include <cstdint>
#include <vector>

namespace optimal_model {

// One ramp as the fit sees it: values in counts, times, and which reads
// are good.
struct Ramp {
    std::vector<double> value, time;
    std::vector<bool> good;
    double read_noise2, inverse_gain, threshold;
};

struct Result {
    double rate = 0, variance = 0, var_read = 0, var_shot = 0;
    int used = 0;
    double last_time = 0;
    std::vector<bool> keep;     // per difference
    std::vector<int16_t> marks; // per read: CR_FLAG at a jump, SPIKE_FLAG at an outlier
};

Result fit(const Ramp &ramp);

}  // namespace optimal_model

#endif
