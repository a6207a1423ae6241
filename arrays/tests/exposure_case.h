// Exposures for the array interface's tests, with the results that
// do_cridcalc writes for the same pixels in ordinary 256 x 256 records.
//
// The records are built first, by the synthetic-exposure generator; the
// exposure's pixel i (row-major, i = row * cols + col) is pixel i % 65536 of
// record i / 65536, in raster order. So a pixel's place in the records has
// nothing to do with its tile in the interface.
#ifndef CRIDCALC_ARRAYS_EXPOSURE_CASE_H
#define CRIDCALC_ARRAYS_EXPOSURE_CASE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cridcalc/arrays.h"
#include "cridcalc/records.h"
#include "synthetic_exposure.h"

namespace arrays_test {

// How an array is laid out in its buffer.
enum class Layout {
    time_order,        // [read][row][col], contiguous
    group_order,       // the records' order, passed with the read stride negated
    transposed_padded, // [read][col][row] with a gap after every column
    mirrored           // [read][row][col] with rows and columns in reverse (negative strides)
};

// A strided array over a buffer of its own, every byte first set to `fill`.
template <typename T>
class Strided {
public:
    Strided(int64_t reads, int64_t rows, int64_t cols, Layout layout, unsigned char fill = 0);

    cridcalc_array3 view3() { return {data(), {stride_[0], stride_[1], stride_[2]}}; }
    cridcalc_array2 view2() { return {data(), {stride_[1], stride_[2]}}; }
    T get(int64_t k, int64_t r, int64_t c) const;
    void set(int64_t k, int64_t r, int64_t c, T value);
    const std::vector<unsigned char> &bytes() const { return bytes_; }

private:
    unsigned char *data() { return bytes_.data() + base_; }
    std::vector<unsigned char> bytes_;
    ptrdiff_t base_ = 0;
    ptrdiff_t stride_[3];  // bytes
};

struct ExposureArrays {
    cridcalc_shape shape;
    Strided<float> sci, err, time;
    Strided<int16_t> dq;
    ExposureArrays(const cridcalc_shape &s, Layout layout);
    cridcalc_inputs inputs() { return {sci.view3(), err.view3(), dq.view3(), time.view3()}; }
};

struct ResultArrays {
    Strided<float> sci, err, time;
    Strided<int16_t> dq, samp, sample_dq;
    ResultArrays(const cridcalc_shape &s, Layout layout, unsigned char fill = 0xA5);
    cridcalc_outputs outputs()
    {
        return {sci.view2(), err.view2(), dq.view2(), samp.view2(), time.view2(), sample_dq.view3()};
    }
};

// A tile's samples copied in from the exposure's arrays, and its five
// result planes and sample_dq copied out into the results' arrays.
void copy_tile_in(const cridcalc_tile &t, const ExposureArrays &in);
void copy_tile_out(const cridcalc_tile &t, ResultArrays &out);

// Element access into a tile's planes.
template <typename T>
T &element(const cridcalc_array3 &a, int64_t k, int64_t r, int64_t c)
{
    return *reinterpret_cast<T *>(static_cast<char *>(a.data) + k * a.stride[0] + r * a.stride[1] + c * a.stride[2]);
}

template <typename T>
T element(const cridcalc_array2 &a, int64_t r, int64_t c)
{
    return *reinterpret_cast<const T *>(static_cast<const char *>(a.data) + r * a.stride[0] + c * a.stride[1]);
}

// The library's results for the pixels of an exposure, from ordinary records.
class ExposureCase {
public:
    ExposureCase(const cridcalc_shape &shape, const ExposurePlan &settings);

    // The exposure's samples as arrays in the given layout.
    ExposureArrays arrays(Layout layout) const;
    cridcalc_settings settings() const;

    // "" when every output equals what the library wrote, else the first
    // difference.
    std::string compare(const ResultArrays &results) const;

    float threshold_used() const;
    const cridcalc_shape &shape() const { return shape_; }

private:
    struct Records {
        std::vector<unsigned char> info, stack, out;
        explicit Records(int reads);
        const ExposureInfo &exposure_info() const { return *reinterpret_cast<const ExposureInfo *>(info.data()); }
        const ImageGroup &group(int g) const
        {
            return *reinterpret_cast<const ImageGroup *>(stack.data() + GROUP_STACK_HEADER_SIZE +
                                                         g * sizeof(ImageGroup));
        }
        const ImageGroup &output() const { return *reinterpret_cast<const ImageGroup *>(out.data()); }
    };
    // Where pixel (r, c) of the exposure sits in the records.
    struct Place {
        size_t record;
        int row, col;
    };
    Place place(int64_t r, int64_t c) const;

    cridcalc_shape shape_;
    ExposurePlan plan_;
    std::vector<Records> before_, after_;
};

template <typename T>
uint32_t bits(T value)
{
    uint32_t b = 0;
    std::memcpy(&b, &value, sizeof value);
    return b;
}

}  // namespace arrays_test

#endif
