/*
 * Writes an exposure's images to a FITS file one strip of rows at a time, so memory grows with the
 * strip height and not with the image's rows. Headers come first: planning reserves each
 * extension's place in the file and records a slot tying its data offset to a strip buffer. The
 * caller's source then fills the shared buffers through strided views, and each slot's rows are
 * put at their final place before the next strip overwrites them. The finished file is published
 * as it is, or rewritten compressed and published in that form.
 */
#include "exposure_writer.h"

#include "compressed_output.h"

#include <fitsio.h>

#include <algorithm>
#include <array>
#include <vector>

#include "cridcalc/records.h"
#include "fits_writer.h"
#include "output_file.h"
#include "result_file.h"

namespace files {
namespace {

// One plane of a strip: its values, rows of cols values.
struct StripPlane {
    std::vector<unsigned char> bytes;
    size_t element = 4;

    // Called once per buffer, with the tallest strip; a shorter last strip uses only the front of
    // it.
    void size(int64_t planes, int64_t rows, int64_t cols, size_t e)
    {
        element = e;
        bytes.assign(static_cast<size_t>(planes * rows * cols) * e, 0);
    }
    // Strides are in bytes: for 10 rows of 100 four-byte values they are 4000, 400 and 4, so read
    // 2 starts at byte 8000.
    cridcalc_array3 stack(int64_t rows, int64_t cols)
    {
        const auto e = static_cast<ptrdiff_t>(element);
        return {bytes.data(), {static_cast<ptrdiff_t>(rows * cols) * e, static_cast<ptrdiff_t>(cols) * e, e}};
    }
    cridcalc_array2 image(int64_t cols)
    {
        const auto e = static_cast<ptrdiff_t>(element);
        return {bytes.data(), {static_cast<ptrdiff_t>(cols) * e, e}};
    }
    // The rows must be those given to stack() for the same strip, since they set the distance
    // between planes.
    const unsigned char *plane(int64_t k, int64_t rows, int64_t cols) const
    {
        return bytes.data() + static_cast<size_t>(k * rows * cols) * element;
    }
};

// An image extension of the file: where its data start, and the plane of
// the strip that fills it.
struct PlaneSlot {
    // Byte offset in the file of the first pixel, just past the header.
    int64_t data;
    // Points into the writer's own arrays, so the writer must not be moved or copied once planned.
    const StripPlane *strip;
    int64_t k;  // the read, for the reads' planes
};

class ExposureWriter {
public:
    ExposureWriter(const std::string &path, bool overwrite, const ExposureContents &c)
        : c_(c), overwrite_(overwrite), out_(path, overwrite), fits_(out_.fd(), path)
    {
    }

    void write(const StripSource &source)
    {
        const std::string head = primary();
        // Reserved before plan() so that the primary header takes offset 0 and the extensions
        // follow it.
        fits_.reserve(static_cast<int64_t>(head.size()), 0);
        fits_.put(0, head.data(), head.size());
        plan();
        fits_.set_full_size();
        const int64_t rows = c_.shape.rows, cols = c_.shape.cols;
        for (int64_t row0 = 0; row0 < rows; row0 += PLANE_ROWS) {
            const int64_t strip_rows = std::min<int64_t>(PLANE_ROWS, rows - row0);
            // The buffers are not cleared between strips: a value the source leaves unset would
            // keep what the previous strip put there.
            source(row0, strip_rows, views(strip_rows));
            for (const PlaneSlot &slot : slots_) {
                const size_t e = slot.strip->element;
                // With 100 columns of two-byte values, a strip starting at row 64 goes 12800 bytes
                // past the start of the data.
                fits_.put_rows(slot.data + row0 * cols * static_cast<int64_t>(e), slot.strip->plane(slot.k, strip_rows, cols),
                               static_cast<ptrdiff_t>(cols * static_cast<int64_t>(e)), strip_rows, cols, e);
            }
        }
        if (!c_.compress) return out_.publish();
        // The plain file must be complete here, as it is read back to make the compressed one;
        // each image extension is chosen.
        publish_compressed(out_, overwrite_, [](int) { return true; });
    }

private:
    std::string primary() const
    {
        if (c_.with_results)
            return result_primary_header(c_.cards, c_.settings.values, c_.settings.values.reject_threshold,
                                         c_.step_performed, c_.input_name, utc_now());
        Header h = image_header(true, BYTE_IMG, {});
        write_settings(h, c_.settings, "rejection threshold, sigma (0: default 4)");
        return h.bytes();
    }

    // Result plane p's header says what it holds.
    int64_t reserve_image(const char *name, int ver, int bitpix, int result_plane = -1)
    {
        Header h = image_header(false, bitpix, {c_.shape.cols, c_.shape.rows});
        name_extension(h, name, ver);
        if (result_plane >= 0) {
            // The caller's image keywords (a WCS) describe the result planes.
            for (const std::string &card : c_.cards)
                if (card_travels(card, 2, {"BUNIT"}) && !card_travels(card, 0, {})) h.card(card);
            describe_result(h, result_plane, c_.settings.values.data_units, "");
        }
        const std::string bytes = h.bytes();
        // The sign of bitpix only marks floating point: -32 gives 4 bytes a pixel, 16 gives 2.
        const int64_t at = fits_.reserve(static_cast<int64_t>(bytes.size()),
                                         c_.shape.rows * c_.shape.cols * (std::abs(bitpix) / 8));
        fits_.put(at, bytes.data(), bytes.size());
        return at + static_cast<int64_t>(bytes.size());
    }

    void plan()
    {
        const int64_t reads = c_.shape.reads, rows = std::min<int64_t>(PLANE_ROWS, c_.shape.rows), cols = c_.shape.cols;
        // Element sizes here must match the bitpix reserved for the same plane below, or rows
        // would be written with the wrong length and offset.
        for (int p = 0; p < 4; ++p) reads_[p].size(reads, rows, cols, p == 2 ? 2 : 4);
        if (c_.with_results)
            for (int p = 0; p < RESULT_PLANES; ++p) {
                const bool words = p == 2 || p == 3;
                results_[p].size(1, rows, cols, words ? 2 : 4);
                slots_.push_back({reserve_image(RESULT_PLANE_NAMES[p], 0, words ? SHORT_IMG : FLOAT_IMG, p), &results_[p], 0});
            }
        if (c_.with_variances)
            for (int p = 0; p < VARIANCE_PLANES; ++p) {
                variances_[p].size(1, rows, cols, 4);
                // Variance planes are described by indices that continue after the result planes.
                slots_.push_back({reserve_image(VARIANCE_PLANE_NAMES[p], 0, FLOAT_IMG, RESULT_PLANES + p), &variances_[p], 0});
            }
        // Versions run against the stack's order: of 3 reads, version 1 takes plane 2 and version
        // 3 takes plane 0.
        for (int64_t g = 0; g < reads; ++g)
            for (int p = 0; p < 4; ++p)
                slots_.push_back({reserve_image(READ_PLANE_NAMES[p], static_cast<int>(g + 1), p == 2 ? SHORT_IMG : FLOAT_IMG),
                                  &reads_[p], reads - 1 - g});
        if (c_.with_truth)
            for (int p = 0; p < TRUTH_PLANES; ++p) {
                const bool words = p == 1 || p == 3;
                truth_[p].size(1, rows, cols, words ? 2 : 4);
                slots_.push_back({reserve_image(TRUTH_PLANE_NAMES[p], 1, words ? SHORT_IMG : FLOAT_IMG), &truth_[p], 0});
            }
    }

    StripViews views(int64_t rows)
    {
        const int64_t cols = c_.shape.cols;
        // Views of groups that were not asked for stay null.
        StripViews v{};
        v.reads = {reads_[0].stack(rows, cols), reads_[1].stack(rows, cols), reads_[2].stack(rows, cols),
                   reads_[3].stack(rows, cols)};
        if (c_.with_truth)
            v.truth = {truth_[0].image(cols), truth_[1].image(cols), truth_[2].image(cols), truth_[3].image(cols),
                       truth_[4].image(cols)};
        // The sixth result view is left null, so the source gets no buffer for it.
        if (c_.with_results)
            v.results = {results_[0].image(cols), results_[1].image(cols), results_[2].image(cols),
                         results_[3].image(cols), results_[4].image(cols), {}};
        if (c_.with_variances)
            for (int p = 0; p < VARIANCE_PLANES; ++p) v.variances[p] = variances_[p].image(cols);
        return v;
    }

    // Held by reference: the contents must outlive the writer.
    const ExposureContents &c_;
    bool overwrite_;
    // Declared before fits_, which is constructed from its descriptor.
    AtomicOutput out_;
    FitsOutput fits_;
    std::array<StripPlane, 4> reads_;
    std::array<StripPlane, RESULT_PLANES> results_;
    std::array<StripPlane, VARIANCE_PLANES> variances_;
    std::array<StripPlane, TRUTH_PLANES> truth_;
    std::vector<PlaneSlot> slots_;
};

}  // namespace

void write_exposure_file(const std::string &path, bool overwrite, const ExposureContents &contents,
                         const StripSource &source)
{
    ExposureWriter(path, overwrite, contents).write(source);
}

}  // namespace files
