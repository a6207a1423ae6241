// FITS stores its values big-endian; these put rows of 16- and 32-bit
// values into the other byte order (the same operation both ways). A file
// is swapped as it is read and as it is written, so the swaps run over every
// byte of every exposure: on x86-64 they take 16 bytes at a time, 32 with
// one shuffle where the processor has AVX2 (chosen when the tool runs, so
// one build serves every x86-64).
#ifndef CRIDCALC_FILES_BYTE_ORDER_H
#define CRIDCALC_FILES_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace files {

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

#if defined(__x86_64__)
// Swaps the whole 32-byte blocks of count values of `element` bytes (2 or 4)
// and returns how many values it swapped.
__attribute__((target("avx2"))) inline size_t swap_blocks_avx2(const unsigned char *from, unsigned char *to,
                                                               size_t count, size_t element)
{
    const __m256i reversed = element == 4 ? _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                                             1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)
                                          : _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                                             3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const size_t bytes = count * element / 32 * 32;
    for (size_t i = 0; i < bytes; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i), _mm256_shuffle_epi8(v, reversed));
    }
    return bytes / element;
}
#endif

// Either, by the size of the values in bytes (2 or 4).
inline void swap_bytes(const unsigned char *from, unsigned char *to, size_t count, size_t element)
{
    size_t done = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) done = swap_blocks_avx2(from, to, count, element);
#endif
    from += done * element, to += done * element, count -= done;
    if (element == 4) swap_bytes32(from, to, count);
    else swap_bytes16(from, to, count);
}

}  // namespace files

#endif
