/*
 * Builds test exposures, runs do_cridcalc on them and checks the array interface's results against
 * what it wrote. The ExposureCase constructor keeps each record twice, as generated in before_ and
 * as processed in after_. arrays() and settings() read the first and serve as input to the
 * interface; compare() and threshold_used() read the second as the expected outcome. Both sides
 * find a pixel through place(), and Strided hides the memory layout behind get and set, so one
 * comparison serves every layout.
 */
#include "exposure_case.h"

#include <sstream>

#include "cridcalc/cridcalc.h"

namespace arrays_test {

// Each layout is only a choice of three byte strides and of base_, the offset of element
// [0][0][0]. Where a stride is negative, base_ moves forward so that every element still falls
// inside the buffer.
template <typename T>
Strided<T>::Strided(int64_t reads, int64_t rows, int64_t cols, Layout layout, unsigned char fill)
{
    const ptrdiff_t e = sizeof(T);
    switch (layout) {
    case Layout::time_order:
        stride_[0] = rows * cols * e, stride_[1] = cols * e, stride_[2] = e;
        break;
    // Read 0 lies last in the buffer and the negative stride walks back to its start. With 5 reads
    // of 2 x 3 floats, base_ is 96 and the read stride -24, so read 4 is at offset 0.
    case Layout::group_order:
        stride_[0] = -rows * cols * e, stride_[1] = cols * e, stride_[2] = e;
        base_ = (reads - 1) * rows * cols * e;
        break;
    // One unused element follows the rows of each column, so neither rows nor columns are
    // contiguous in memory. For 2 x 3 floats the row stride is 4, the column stride 12 and the
    // read stride 36.
    case Layout::transposed_padded:
        stride_[0] = cols * (rows + 1) * e, stride_[1] = e, stride_[2] = (rows + 1) * e;
        break;
    // Only rows and columns run backwards; reads still go forward. For 2 x 3 floats base_ is 20,
    // and pixel (1, 2) lands at 20 - 12 - 8 = 0.
    case Layout::mirrored:
        stride_[0] = rows * cols * e, stride_[1] = -cols * e, stride_[2] = -e;
        base_ = (rows * cols - 1) * e;
        break;
    }
    // The padded layout needs room for its gap elements too, or its last columns would run past
    // the buffer.
    const int64_t per_read = layout == Layout::transposed_padded ? cols * (rows + 1) : rows * cols;
    bytes_.assign(static_cast<size_t>(reads * per_read * e), fill);
}

template <typename T>
T Strided<T>::get(int64_t k, int64_t r, int64_t c) const
{
    T value;
    // Copying the bytes avoids reading the byte buffer through a pointer to T.
    std::memcpy(&value, bytes_.data() + base_ + k * stride_[0] + r * stride_[1] + c * stride_[2], sizeof value);
    return value;
}

template <typename T>
void Strided<T>::set(int64_t k, int64_t r, int64_t c, T value)
{
    std::memcpy(bytes_.data() + base_ + k * stride_[0] + r * stride_[1] + c * stride_[2], &value, sizeof value);
}

// The member definitions are in this source alone, so other sources can link only the element
// types instantiated here.
template class Strided<float>;
template class Strided<int16_t>;

ExposureArrays::ExposureArrays(const cridcalc_shape &s, Layout layout)
    : shape(s),
      sci(s.reads, s.rows, s.cols, layout),
      err(s.reads, s.rows, s.cols, layout),
      time(s.reads, s.rows, s.cols, layout),
      dq(s.reads, s.rows, s.cols, layout)
{
}

ResultArrays::ResultArrays(const cridcalc_shape &s, Layout layout, unsigned char fill)
    : sci(1, s.rows, s.cols, layout, fill),
      err(1, s.rows, s.cols, layout, fill),
      time(1, s.rows, s.cols, layout, fill),
      dq(1, s.rows, s.cols, layout, fill),
      samp(1, s.rows, s.cols, layout, fill),
      sample_dq(s.reads, s.rows, s.cols, layout, fill)
{
}

ExposureCase::Records::Records(int reads)
    : info(sizeof(ExposureInfo)), stack(group_stack_size(reads)), out(sizeof(ImageGroup))
{
}

namespace {
constexpr int64_t kRecordPixels = PLANE_ROWS * PLANE_COLS;
}

// Cuts the pixels into full records, the last one perhaps partial, and gives each its own seed so
// that records do not repeat one another. An exposure without pixels makes no record, and
// settings() and threshold_used() then have no front() to read.
ExposureCase::ExposureCase(const cridcalc_shape &shape, const ExposurePlan &settings) : shape_(shape), plan_(settings)
{
    const int64_t pixels = shape.rows * shape.cols;
    for (int64_t first = 0; first < pixels; first += kRecordPixels) {
        Records records(static_cast<int>(shape.reads));
        ExposurePlan plan = plan_;
        plan.samples = static_cast<int>(shape.reads);
        // Rounds up to whole record rows: with 256 columns, 300 remaining pixels need 2 rows, of
        // which the last 212 pixels belong to no exposure pixel.
        plan.rows = static_cast<int>((std::min(kRecordPixels, pixels - first) + PLANE_COLS - 1) / PLANE_COLS);
        plan.cols = PLANE_COLS;
        plan.seed = plan_.seed + static_cast<uint32_t>(before_.size());
        ExposureInfo &info = *reinterpret_cast<ExposureInfo *>(records.info.data());
        fill_exposure(plan, info, reinterpret_cast<GroupStack *>(records.stack.data()));
        // The copy must be taken before do_cridcalc, which writes the threshold used and the
        // sample flags into the same buffers. The move comes after the call, as argv points into
        // records.
        before_.push_back(records);
        void *argv[3] = {records.info.data(), records.stack.data(), records.out.data()};
        do_cridcalc(3, argv);
        after_.push_back(std::move(records));
    }
}

cridcalc_settings ExposureCase::settings() const
{
    // Taken from the untouched record, so the interface gets the threshold as requested and has to
    // resolve it itself.
    return cridcalc_settings_of_info(&before_.front().exposure_info());
}

float ExposureCase::threshold_used() const { return after_.front().exposure_info().reject_threshold; }

// With 300 columns, pixel (218, 200) is i = 65600, so it sits in record 1 at row 0, column 64. The
// column can be taken from i directly because a record holds a whole number of rows.
ExposureCase::Place ExposureCase::place(int64_t r, int64_t c) const
{
    const int64_t i = r * shape_.cols + c;
    return {static_cast<size_t>(i / kRecordPixels), static_cast<int>(i % kRecordPixels / PLANE_COLS),
            static_cast<int>(i % PLANE_COLS)};
}

ExposureArrays ExposureCase::arrays(Layout layout) const
{
    ExposureArrays a(shape_, layout);
    const int reads = static_cast<int>(shape_.reads);
    for (int64_t r = 0; r < shape_.rows; ++r)
        for (int64_t c = 0; c < shape_.cols; ++c) {
            const Place p = place(r, c);
            for (int k = 0; k < reads; ++k) {
                // The records store the last read first: of 5 reads, read 0 is group 4.
                const ImageGroup &g = before_[p.record].group(reads - 1 - k);
                a.sci.set(k, r, c, g.sci[p.row][p.col]);
                a.err.set(k, r, c, g.err[p.row][p.col]);
                a.dq.set(k, r, c, g.dq[p.row][p.col]);
                a.time.set(k, r, c, g.time[p.row][p.col]);
            }
        }
    return a;
}

namespace {

// Compares bit patterns, not values: equal NaN patterns match, while 0.0 and -0.0 differ. On a
// mismatch it appends the description to why.
template <typename T>
bool differs(std::ostringstream &why, const char *plane, int64_t k, int64_t r, int64_t c, T got, T want)
{
    if (bits(got) == bits(want)) return false;
    // std::hex stays in force on the stream, so std::dec must come before want.
    why << plane << "[" << k << "][" << r << "][" << c << "]: got " << got << " (bits " << std::hex << bits(got)
        << "), the library wrote " << std::dec << want << " (bits " << std::hex << bits(want) << ")";
    return true;
}

}  // namespace

std::string ExposureCase::compare(const ResultArrays &results) const
{
    std::ostringstream why;
    const int reads = static_cast<int>(shape_.reads);
    for (int64_t r = 0; r < shape_.rows; ++r)
        for (int64_t c = 0; c < shape_.cols; ++c) {
            const Place p = place(r, c);
            const ImageGroup &o = after_[p.record].output();
            // The || chain stops at the first mismatch, so why describes a single element.
            if (differs(why, "sci", 0, r, c, results.sci.get(0, r, c), o.sci[p.row][p.col]) ||
                differs(why, "err", 0, r, c, results.err.get(0, r, c), o.err[p.row][p.col]) ||
                differs(why, "dq", 0, r, c, results.dq.get(0, r, c), o.dq[p.row][p.col]) ||
                differs(why, "samp", 0, r, c, results.samp.get(0, r, c), o.samp[p.row][p.col]) ||
                differs(why, "time", 0, r, c, results.time.get(0, r, c), o.time[p.row][p.col]))
                return why.str();
            // The expected sample flags come from the processed input stack, not the output group,
            // again with the last read first.
            for (int k = 0; k < reads; ++k)
                if (differs(why, "sample_dq", k, r, c, results.sample_dq.get(k, r, c),
                            after_[p.record].group(reads - 1 - k).dq[p.row][p.col]))
                    return why.str();
        }
    return "";
}

// The tile's planes are indexed from 0 and the exposure's arrays from the tile's origin: with row0
// = 64, tile row 2 is exposure row 66.
void copy_tile_in(const cridcalc_tile &t, const ExposureArrays &in)
{
    for (int64_t k = 0; k < t.reads; ++k)
        for (int64_t r = 0; r < t.rows; ++r)
            for (int64_t c = 0; c < t.cols; ++c) {
                element<float>(t.in.sci, k, r, c) = in.sci.get(k, t.row0 + r, t.col0 + c);
                element<float>(t.in.err, k, r, c) = in.err.get(k, t.row0 + r, t.col0 + c);
                element<float>(t.in.time, k, r, c) = in.time.get(k, t.row0 + r, t.col0 + c);
                element<int16_t>(t.in.dq, k, r, c) = in.dq.get(k, t.row0 + r, t.col0 + c);
            }
}

// Writes only the tile's own pixels, so elements of out that no tile covers keep their fill bytes.
void copy_tile_out(const cridcalc_tile &t, ResultArrays &out)
{
    for (int64_t r = 0; r < t.rows; ++r)
        for (int64_t c = 0; c < t.cols; ++c) {
            const int64_t row = t.row0 + r, col = t.col0 + c;
            out.sci.set(0, row, col, element<float>(t.out.sci, r, c));
            out.err.set(0, row, col, element<float>(t.out.err, r, c));
            out.time.set(0, row, col, element<float>(t.out.time, r, c));
            out.dq.set(0, row, col, element<int16_t>(t.out.dq, r, c));
            out.samp.set(0, row, col, element<int16_t>(t.out.samp, r, c));
            for (int64_t k = 0; k < t.reads; ++k) out.sample_dq.set(k, row, col, element<int16_t>(t.out.sample_dq, k, r, c));
        }
}

}  // namespace arrays_test

// libcridcalc, which computes the expected results here, prints through its
// host's IDL_Message; this program is that host, and its messages go
// nowhere (the interface's own reach the tests through their callbacks).
extern "C" __attribute__((visibility("default"))) void IDL_Message(int, int, ...) {}
