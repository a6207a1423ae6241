// Helpers shared by the ramp-fit unit tests.
#ifndef CRIDCALC_FIT_CASES_H
#define CRIDCALC_FIT_CASES_H

#include <cstdint>
#include <cstring>
#include <vector>

// Converts between a float and its 32-bit pattern by memcpy, so that tests can compare results
// exactly, signed zeros and NaNs included.
inline uint32_t float_bits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline float bits_float(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

using Floats = std::vector<float>;
using Words = std::vector<int16_t>;

#endif
