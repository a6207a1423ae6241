// FITS stores its values big-endian; these put rows of 16- and 32-bit
// values into the other byte order (the same operation both ways). A file
// is swapped as it is read and as it is written, so the swaps run over every
// byte of every exposure: on x86-64 they take 16 bytes at a time.
#ifndef CRIDCALC_CLI_BYTE_ORDER_H
#define CRIDCALC_CLI_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cli {

// Swaps count 16-bit values from `from` into `to`; the two may be the same.
inline void swap_bytes16(const unsigned char *from, unsigned char *to, size_t count)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 2 * i), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
#endif
    for (; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, from + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(to + 2 * i, &v, 2);
    }
}

// Swaps count 32-bit values from `from` into `to`; the two may be the same.
inline void swap_bytes32(const unsigned char *from, unsigned char *to, size_t count)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= count; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 4 * i));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));  // bytes within each half
        v = _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16)); // the two halves
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 4 * i), v);
    }
#endif
    for (; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, from + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(to + 4 * i, &v, 4);
    }
}

// Either, by the size of the values in bytes (2 or 4).
inline void swap_bytes(const unsigned char *from, unsigned char *to, size_t count, size_t element)
{
    if (element == 4) swap_bytes32(from, to, count);
    else swap_bytes16(from, to, count);
}

}  // namespace cli

#endif
