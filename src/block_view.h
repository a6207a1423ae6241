// Where the core finds a block of pixels: views into planes that lie
// wherever their owner keeps them (the library's records, the caller's
// arrays, a block buffer). Columns are adjacent elements, so that a segment
// of pixels loads as one vector; reads and rows are byte strides of any
// sign. Read 0 is the earliest read (the zeroth read).
#ifndef CRIDCALC_BLOCK_VIEW_H
#define CRIDCALC_BLOCK_VIEW_H

#include <cstddef>
#include <cstdint>

namespace cridcalc {

// Element [m][r][c] of one kind of sample, for every read of the block.
template <typename T>
struct ReadPlanes {
    char *base;  // element [0][0][0]
    std::ptrdiff_t read_stride, row_stride;

    T *at(int m, int r, int c) const
    {
        return reinterpret_cast<T *>(base + m * read_stride + r * row_stride) + c;
    }
};

// Element [r][c] of one result plane.
template <typename T>
struct ResultPlane {
    char *base;
    std::ptrdiff_t row_stride;

    T *at(int r, int c) const { return reinterpret_cast<T *>(base + r * row_stride) + c; }
};

// A block of rows x cols pixels: the samples it reads, the flag words it
// marks in place (dq), and the result planes it writes. `prefetch`
// asks for the samples' lines ahead of their use: worth it where they come
// from memory, not where a block buffer holds them in cache.
struct BlockView {
    ReadPlanes<float> sci, err, time;
    ReadPlanes<int16_t> dq;
    ResultPlane<float> out_sci, out_err, out_time;
    ResultPlane<int16_t> out_dq, out_samp;
    int rows, cols;
    bool prefetch = true;
    // The parts of the slope's variance, written by the optimal method
    // where their base is not null.
    ResultPlane<float> var_poisson{}, var_rnoise{};
};

}  // namespace cridcalc

#endif
