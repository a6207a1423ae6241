// Synthetic multi-sample exposures built in memory: sky ramps with photon
// and read noise, optionally cosmic-ray jumps, spikes, stored flags, and the
// hostile values (NaN, infinities, zero or negative uncertainties, odd
// times) that a differential test feeds both drivers.
#ifndef CRIDCALC_SYNTHETIC_EXPOSURE_H
#define CRIDCALC_SYNTHETIC_EXPOSURE_H

#include <cstdint>

#include "cridcalc/records.h"

struct ExposurePlan {
    int samples = 26;
    int rows = PLANE_ROWS, cols = PLANE_COLS;  // group 0's row_count and col_count

    // Settings of the info record.
    int16_t data_units = UNITS_COUNTS;
    float threshold = 4.0f;
    int16_t reject_first = 0;
    int16_t zread_switch = 0;
    double zread_time = 0.5;

    // Fractions of pixels.
    double jump_fraction = 0.0;     // one cosmic-ray jump somewhere in the ramp
    double spike_fraction = 0.0;    // one sample far above or below its neighbours
    double trigger_fraction = 0.0;  // zeroth-read trigger flag on the first read

    // Fractions of samples.
    double flagged_fraction = 0.0;   // stored dq word with caller or rejection bits
    double hostile_fraction = 0.0;   // NaN, infinity, zero or negative value or error
    double time_noise_fraction = 0.0;  // time not on the regular grid (equal, earlier, 0)
    bool negative_errors = true;       // hostile values include negative errors (which the array interface refuses)

    uint32_t seed = 1;
};

// Writes the settings into info (readout_mode multi-sample) and the planes
// of groups 0 .. samples-1 of stack for the pixels of the rectangle; every
// other byte is left as it is.
void fill_exposure(const ExposurePlan &plan, ExposureInfo &info, GroupStack *stack);

#endif
