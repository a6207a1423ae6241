// Blocks of the caller's strided arrays as the core sees them, and the
// copies between such blocks and packed block buffers.
#ifndef CRIDCALC_ARRAYS_STRIDED_H
#define CRIDCALC_ARRAYS_STRIDED_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block_view.h"
#include "cridcalc/arrays.h"

namespace arrays {

// A rectangle of pixels of the exposure.
struct Block {
    int64_t row0, col0;
    int rows, cols;
};

// Element [k][r][c] of a block at base + k * read + r * row + c * col.
struct Strided {
    char *base;
    ptrdiff_t read, row, col;
};

inline Strided block_of(const cridcalc_array3 &a, const Block &b)
{
    return {static_cast<char *>(a.data) + b.row0 * a.stride[1] + b.col0 * a.stride[2], a.stride[0], a.stride[1],
            a.stride[2]};
}

inline Strided block_of(const cridcalc_array2 &a, const Block &b)
{
    return {static_cast<char *>(a.data) + b.row0 * a.stride[0] + b.col0 * a.stride[1], 0, a.stride[0], a.stride[1]};
}

// The bytes from read to read in a block buffer of `pixels` pixels: a cache
// line more than whole lines, so that the reads of a pixel fall in
// different cache sets.
inline ptrdiff_t packed_read_bytes(int64_t pixels, ptrdiff_t element)
{
    return (pixels * element + 63) / 64 * 64 + 64;
}

// A buffer holding the block's elements read after read, row after row.
inline Strided packed(void *buffer, const Block &b, ptrdiff_t element)
{
    return {static_cast<char *>(buffer), packed_read_bytes(int64_t{b.rows} * b.cols, element), b.cols * element,
            element};
}

template <typename T>
cridcalc::ReadPlanes<T> read_planes(const Strided &s)
{
    return {s.base, s.read, s.row};
}

template <typename T>
cridcalc::ResultPlane<T> result_plane(const Strided &s)
{
    return {s.base, s.row};
}

// Copies reads x rows x cols elements of `Bytes` bytes, bit for bit; rows
// of adjacent elements in one piece. Every address formed is an element's.
template <size_t Bytes>
void copy_block(const Strided &from, const Strided &to, int64_t reads, int rows, int cols)
{
    const bool adjacent = from.col == Bytes && to.col == Bytes;
    for (int64_t k = 0; k < reads; ++k)
        for (int r = 0; r < rows; ++r) {
            const char *src = from.base + k * from.read + r * from.row;
            char *dst = to.base + k * to.read + r * to.row;
            if (adjacent) {
                std::memcpy(dst, src, static_cast<size_t>(cols) * Bytes);
                continue;
            }
            for (int c = 0; c < cols; ++c) std::memcpy(dst + c * to.col, src + c * from.col, Bytes);
        }
}

}  // namespace arrays

#endif
