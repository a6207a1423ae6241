/*
 * Brings rows of one plane into the caller's memory in the machine's byte order. read_rows fills
 * TIME from the layout's list of read times when there is one; otherwise it hands the plane's
 * record to read_plane_rows, whose straight flag chooses between pread and CFITSIO. Both paths
 * write rows back to back, so staging is used when the destination rows have gaps. Concurrent
 * calls need a staging buffer each.
 */
#include "plane_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "byte_order.h"

namespace files {
namespace {

// Unsigned 16-bit words stored with BZERO 32768 differ from their value's
// bits in bit 15 alone.
void remove_unsigned_offset(unsigned char *words, size_t count)
{
    // Needs the words already in the machine's order, where bit 15 is the sign bit: 5 is stored as
    // 5 - 32768 = 0x8005, and flipping the bit gives 0x0005. memcpy is used because a byte pointer
    // need not be aligned for uint16_t.
    for (size_t i = 0; i < count; ++i) {
        uint16_t v;
        std::memcpy(&v, words + 2 * i, 2);
        v ^= 0x8000;
        std::memcpy(words + 2 * i, &v, 2);
    }
}

// The stored bytes, big-endian, read straight to their place from the
// opened file and put in the machine's order there.
void read_straight(const InputFits &in, const ExposureLayout &layout, const PlaneAt &at, int64_t row0, int64_t rows,
                   size_t element, unsigned char *target)
{
    const size_t bytes = static_cast<size_t>(rows * layout.cols) * element;
    // at.index counts whole planes inside the HDU's data. With 1024 x 1024 float planes, index 2
    // and row0 16 start (2 * 1024 + 16) * 1024 * 4 = 8454144 bytes after at.data.
    const int64_t from = at.data + ((at.index * layout.rows + row0) * layout.cols) * static_cast<int64_t>(element);
    for (size_t done = 0; done < bytes;) {
        // pread may deliver less than asked, so the loop goes on from done. It leaves the
        // descriptor's file position alone, which lets several threads read through one
        // descriptor.
        const ssize_t n = pread(in.fd(), target + done, bytes - done, from + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) in.fail("is truncated: its image data end early", CRIDCALC_FILES_E_TRUNCATED);
        done += static_cast<size_t>(n);
    }
    swap_bytes(target, target, bytes / element, element);
    if (at.unsigned_offset) remove_unsigned_offset(target, bytes / 2);
}

void read_converted(const InputFits &in, const ExposureLayout &layout, const PlaneAt &at, int64_t row0, int64_t rows,
                    unsigned char *target)
{
    in.move_to(hdu_of(at));
    // CFITSIO counts pixels from 1 with the column first: row0 16 of the plane with index 2 is {1,
    // 17, 3}. The read then runs on over the ends of rows for rows * cols values.
    LONGLONG first[3] = {1, row0 + 1, at.index + 1};
    int status = 0;
    // Values: an integer sample equal to BLANK is undefined and reads as
    // NaN, as FITS readers give it (a float's NaN stays NaN). Flags: the
    // stored words, BLANK or not.
    float undefined = std::numeric_limits<float>::quiet_NaN();
    int any_undefined = 0;  // CFITSIO sets it whenever given a null value
    fits_read_pixll(in.handle(), at.datatype, first, rows * layout.cols, at.datatype == TFLOAT ? &undefined : nullptr,
                    target, &any_undefined, &status);
    if (status == NUM_OVERFLOW)
        in.fail("extension HDU " + std::to_string(at.hdu) + " holds values beyond a 16-bit flag word", CRIDCALC_FILES_E_DATA);
    in.check(status, "cannot read the image data of HDU " + std::to_string(at.hdu));
}

void clear_marks(unsigned char *rows, int64_t count, int64_t values, ptrdiff_t stride)
{
    for (int64_t r = 0; r < count; ++r) {
        auto *words = reinterpret_cast<int16_t *>(rows + r * stride);
        for (int64_t c = 0; c < values; ++c) words[c] = static_cast<int16_t>(words[c] & ~CRIDCALC_FILE_STEP_MARKS);
    }
}

}  // namespace

void read_plane_rows(const InputFits &in, const ExposureLayout &layout, const PlaneAt &at, bool flags, int64_t row0,
                     int64_t rows, void *dest, ptrdiff_t row_stride, std::vector<unsigned char> &staging)
{
    const size_t element = flags ? 2 : 4;
    const size_t row_bytes = static_cast<size_t>(layout.cols) * element;
    auto *out = static_cast<unsigned char *>(dest);
    // With 1000 float columns a row is 4000 bytes: a stride of 4096 sends the read through
    // staging, a stride of 4000 straight to dest.
    const bool contiguous = row_stride == static_cast<ptrdiff_t>(row_bytes);
    if (!contiguous) staging.resize(static_cast<size_t>(rows) * row_bytes);
    unsigned char *target = contiguous ? out : staging.data();
    const InputFits &from = file_of(in, at);
    if (at.straight) read_straight(from, layout, at, row0, rows, element, target);
    else read_converted(from, layout, at, row0, rows, target);
    if (!contiguous)
        for (int64_t r = 0; r < rows; ++r) std::memcpy(out + r * row_stride, staging.data() + r * row_bytes, row_bytes);
}

void read_rows(const InputFits &in, const ExposureLayout &layout, ReadPlane plane, int64_t k, int64_t row0,
               int64_t rows, void *dest, ptrdiff_t row_stride, std::vector<unsigned char> &staging, bool before_step)
{
    auto *out = static_cast<unsigned char *>(dest);
    if (plane == ReadPlane::time && !layout.read_times.empty()) {
        const float t = layout.read_times[static_cast<size_t>(k)];
        for (int64_t r = 0; r < rows; ++r)
            std::fill_n(reinterpret_cast<float *>(out + r * row_stride), layout.cols, t);
        return;
    }
    const PlaneAt &at = layout.planes[static_cast<int>(plane)][static_cast<size_t>(k)];
    read_plane_rows(in, layout, at, plane == ReadPlane::dq, row0, rows, dest, row_stride, staging);
    // Works on dest, after any copy out of staging, and so with the caller's stride.
    if (plane == ReadPlane::dq && before_step) clear_marks(out, rows, layout.cols, row_stride);
}

bool read_needs_no_cfitsio(const ExposureLayout &layout, ReadPlane plane, int64_t k)
{
    // This test must stay the same as the one in read_rows: a wrong true would let several threads
    // use one CFITSIO handle at once.
    if (plane == ReadPlane::time && !layout.read_times.empty()) return true;
    return layout.planes[static_cast<int>(plane)][static_cast<size_t>(k)].straight;
}

}  // namespace files
