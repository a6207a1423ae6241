// Identities of floating-point arithmetic that the segment path relies on
// when it forms a value by a different sequence of operations than the
// ramp fit defines. Each is checked for every float it can be given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

float bits_float(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

uint32_t float_bits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// linfit's weight of a sample whose squared uncertainty is e2, as the fit
// defines it: widened, divided in double, narrowed. The empty asm keeps the
// compiler from forming it as a float division itself (GCC does, by the
// very identity tested here).
float weight_through_double(float e2)
{
    double wide = e2;
    __asm__("" : "+x"(wide));
    double quotient = 1.0 / wide;
    __asm__("" : "+x"(quotient));
    return static_cast<float>(quotient);
}

}  // namespace

// The segment path forms the weight as the float quotient 1.0f / e2
// (row_segment_impl.h, fit_weight). Every float e2 is checked, both signs,
// zeros, subnormals, infinities and NaNs included, bit for bit: a quotient
// that the double rounding moved across a float midpoint would show here.
TEST(Arithmetic, WeightIsTheDoubleQuotient)
{
    uint64_t differing = 0;
    uint32_t first = 0;
#if defined(__SSE2__)
    // Four values at a time; the SSE2 quotients and conversions are the
    // correctly rounded IEEE operations of the scalar ones.
    const __m128 one_f = _mm_set1_ps(1.0f);
    const __m128d one_d = _mm_set1_pd(1.0);
    for (uint64_t b = 0; b <= 0xffffffffu; b += 4) {
        const uint32_t base = static_cast<uint32_t>(b);
        const __m128i bits = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(base)),
                                           _mm_set_epi32(3, 2, 1, 0));
        const __m128 e2 = _mm_castsi128_ps(bits);
        const __m128 direct = _mm_div_ps(one_f, e2);
        const __m128d low = _mm_div_pd(one_d, _mm_cvtps_pd(e2));
        const __m128d high = _mm_div_pd(one_d, _mm_cvtps_pd(_mm_movehl_ps(e2, e2)));
        const __m128 wide = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
        const int same = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(direct), _mm_castps_si128(wide)));
        if (same != 0xffff) {
            for (uint32_t k = 0; k < 4; ++k) {
                const float e2k = bits_float(base + k);
                if (float_bits(1.0f / e2k) != float_bits(weight_through_double(e2k))) {
                    if (differing++ == 0) first = base + k;
                }
            }
        }
    }
#else
    // Elsewhere (under an emulator, slowly) every 61st value.
    for (uint64_t b = 0; b <= 0xffffffffu; b += 61) {
        const float e2 = bits_float(static_cast<uint32_t>(b));
        if (float_bits(1.0f / e2) != float_bits(weight_through_double(e2))) {
            if (differing++ == 0) first = static_cast<uint32_t>(b);
        }
    }
#endif
    EXPECT_EQ(differing, 0u) << "first at e2 bits 0x" << std::hex << first;
}
