// The settings of one multi-sample call, read once from the info record.
#ifndef CRIDCALC_SETTINGS_H
#define CRIDCALC_SETTINGS_H

#include <cstdint>

namespace cridcalc {

struct Settings {
    int samples;
    float threshold;
    int reject_first;
    bool zread_enabled;
    float zread_time;
    int16_t data_units;
};

}  // namespace cridcalc

#endif
