// The C interface of the file layer (cridcalc/files.h): the checks at the
// boundary, and every exception turned into a status and its text, so that
// none reaches the caller.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cridcalc/files.h"
#include "exposure_writer.h"
#include "file_error.h"
#include "flag_words.h"
#include "layout.h"
#include "output_file.h"
#include "plane_reader.h"
#include "printable_name.h"
#include "result_file.h"
#include "run_file.h"

// Wraps the file layer's C++ reading, writing and running code in plain C functions. A reader
// opens a handle, which holds the input and its scanned layout, and then asks it for rows, plane
// offsets or tiles until it is closed; the writing and running functions need no handle. Most
// entry points run their body inside guarded, where argument checks and lower layers throw and the
// caller gets a status and text back. Reads on one handle share its scratch buffer and cached
// strip, so they change the handle even though they look like queries.
struct cridcalc_file {
    // Only a processed file's reads carry marks of the step.
    explicit cridcalc_file(const std::string &path, bool before)
        : in(path), layout(files::scan_exposure(in)), before_step(before && layout.processed)
    {
    }
    // The member order matters: members are initialised in the order declared, layout scans in,
    // and before_step looks at layout.
    files::InputFits in;
    files::ExposureLayout layout;
    // Passed to each read of a read's planes. It also makes stored_plane give no stored place for
    // DQ, so that those values are fetched through read_rows, which is told of the flag.
    bool before_step;
    // Scratch space lent to the row readers and kept between calls, so that its memory can be
    // reused.
    std::vector<unsigned char> staging;
    // A strip of full rows of every read's planes, for tiles narrower than
    // the exposure: [plane][k][row][col].
    std::vector<unsigned char> strip[files::READ_PLANES];
    // The rows that strip now holds. A first row of -1 matches no tile, because load_tile refuses
    // negative rows, so the first tile fills the strip.
    int64_t strip_row0 = -1, strip_rows = 0;
    // The outcome of the latest tile load. The tile callback has no outcome parameter, so
    // cridcalc_file_last_error hands this out afterwards.
    cridcalc_files_outcome last{};
};

namespace {

using files::FileError;

void set_outcome(cridcalc_files_outcome *outcome, int32_t status, const char *text)
{
    // Callers may pass null when they want the status alone. Longer text is cut to fit the array
    // and stays terminated.
    if (!outcome) return;
    outcome->status = status;
    std::snprintf(outcome->text, sizeof outcome->text, "%s", text);
}

// Runs work, and turns what it throws into a status and its text.
template <typename Work>
int32_t guarded(cridcalc_files_outcome *outcome, Work &&work)
{
    // The handlers go from specific to general. bad_alloc derives from std::exception, so placed
    // after it an out-of-memory failure would be reported as bad data.
    try {
        work();
        set_outcome(outcome, CRIDCALC_FILES_OK, "");
        return CRIDCALC_FILES_OK;
    } catch (const FileError &e) {
        set_outcome(outcome, e.status, e.what());
        return e.status;
    } catch (const std::bad_alloc &) {
        // The text is a fixed string, so reporting the shortage needs no string to be built.
        set_outcome(outcome, CRIDCALC_FILES_E_NO_MEMORY, cridcalc_files_strerror(CRIDCALC_FILES_E_NO_MEMORY));
        return CRIDCALC_FILES_E_NO_MEMORY;
    } catch (const std::exception &e) {
        set_outcome(outcome, CRIDCALC_FILES_E_DATA, e.what());
        return CRIDCALC_FILES_E_DATA;
    } catch (...) {
        // Something thrown that is not a std::exception has no text to ask for, so the general
        // text of the status stands in.
        set_outcome(outcome, CRIDCALC_FILES_E_DATA, cridcalc_files_strerror(CRIDCALC_FILES_E_DATA));
        return CRIDCALC_FILES_E_DATA;
    }
}

// The name cridcalc takes the place that a file path has in the other errors, since the fault lies
// in the call and not in a file.
[[noreturn]] void bad_argument(const std::string &what) { throw FileError(CRIDCALC_FILES_E_ARGUMENT, "cridcalc", what); }

// Throws on failure, so it belongs in code that runs under guarded; outside it the exception would
// leave through the C interface.
void require(bool condition, const char *what)
{
    if (!condition) bad_argument(what);
}

size_t element_size(int32_t plane)
{
    // The planes listed hold 16-bit values and the rest 32-bit ones. An unknown number also gets
    // 4, so callers check the plane's range first.
    switch (plane) {
    case CRIDCALC_FILE_DQ:
    case CRIDCALC_FILE_RESULT_DQ:
    case CRIDCALC_FILE_RESULT_SAMP:
    case CRIDCALC_FILE_JUMP_READ:
    case CRIDCALC_FILE_SPIKE_READ:
    case CRIDCALC_FILE_DQ_UNION:
    case CRIDCALC_FILE_JUMP_INDEX:
    case CRIDCALC_FILE_SPIKE_INDEX: return 2;
    default: return 4;
    }
}

// ORs the DQ words of all reads pixel by pixel. Each read's rows go into words and are merged into
// all, which starts at zero; a pixel with 1 in one read and 4 in another ends as 5. The result is
// built in packed rows and copied to the caller's stride only at the end, so dest receives nothing
// if a read throws.
void read_union(cridcalc_file &f, int64_t row0, int64_t rows, unsigned char *dest, ptrdiff_t stride)
{
    const int64_t cols = f.layout.cols;
    std::vector<int16_t> all(static_cast<size_t>(rows * cols), 0), words(all.size());
    for (int64_t k = 0; k < f.layout.reads; ++k) {
        files::read_rows(f.in, f.layout, files::ReadPlane::dq, k, row0, rows, words.data(),
                         static_cast<ptrdiff_t>(cols * 2), f.staging, f.before_step);
        files::or_words(all.data(), words.data(), static_cast<int64_t>(all.size()));
    }
    for (int64_t r = 0; r < rows; ++r) std::memcpy(dest + r * stride, all.data() + r * cols, static_cast<size_t>(cols) * 2);
}

// Reads named by EXTVER (1 the last read, 0 for none) as their index in
// time order (-1 for none, or for a number that names no read).
void to_time_order(unsigned char *rows, int64_t count, int64_t values, ptrdiff_t stride, int64_t reads)
{
    // The numbering runs backwards from time, so the index is reads minus EXTVER. With 10 reads,
    // 10 becomes 0 (the earliest), 1 becomes 9 (the last), and both 0 and 11 become -1. The words
    // are changed in place, so a second pass over the same rows would spoil them.
    for (int64_t r = 0; r < count; ++r) {
        auto *words = reinterpret_cast<int16_t *>(rows + r * stride);
        for (int64_t c = 0; c < values; ++c)
            words[c] = static_cast<int16_t>(words[c] >= 1 && words[c] <= reads ? reads - words[c] : -1);
    }
}

// Picks the source by comparing plane numbers in rising order: reads, results, truth, union,
// variances, then the two index planes. Each branch relies on the earlier ones having taken the
// lower numbers, so a new plane constant must keep its group together and in this order.
void read_plane(cridcalc_file &f, int32_t plane, int64_t read, int64_t row0, int64_t rows, void *dest, ptrdiff_t stride)
{
    const files::ExposureLayout &l = f.layout;
    require(plane >= CRIDCALC_FILE_SCI && plane <= CRIDCALC_FILE_SPIKE_INDEX, "no such plane");
    require(dest != nullptr, "no destination");
    // Written as a subtraction so that a huge row0 cannot overflow a sum. With 256 rows in the
    // exposure and 10 wanted, row0 may be at most 246.
    require(row0 >= 0 && rows >= 0 && row0 <= l.rows - rows, "rows outside the exposure");
    const auto row_bytes = static_cast<ptrdiff_t>(l.cols * static_cast<int64_t>(element_size(plane)));
    // The stride is in bytes and may be negative, which lays the rows out backwards from dest. Its
    // size must cover a full row, except that a single row never uses it.
    require(stride >= row_bytes || stride <= -row_bytes || rows <= 1, "rows that overlap");
    // Comes after the checks, so an empty request with a bad plane or a null destination is still
    // refused.
    if (rows == 0) return;
    auto *out = static_cast<unsigned char *>(dest);
    // The cast to ReadPlane needs the first plane constants to have the same values as that
    // enumeration.
    if (plane <= CRIDCALC_FILE_TIME) {
        require(read >= 0 && read < l.reads, "no such read");
        files::read_rows(f.in, l, static_cast<files::ReadPlane>(plane), read, row0, rows, out, stride, f.staging,
                         f.before_step);
    } else if (plane <= CRIDCALC_FILE_RESULT_TIME) {
        if (!l.has_results()) throw FileError(CRIDCALC_FILES_E_LAYOUT, f.in.path(), "holds no result planes");
        // The results array is indexed by distance from the first result constant, so both must
        // list the planes in the same order. The truth planes below work the same way.
        const int p = plane - CRIDCALC_FILE_RESULT_SCI;
        files::read_plane_rows(f.in, l, l.results[static_cast<size_t>(p)], element_size(plane) == 2, row0, rows, out,
                               stride, f.staging);
    } else if (plane <= CRIDCALC_FILE_SPIKE_SIZE) {
        if (!l.has_truth()) throw FileError(CRIDCALC_FILES_E_LAYOUT, f.in.path(), "holds no truth planes");
        const int p = plane - CRIDCALC_FILE_TRUE_RATE;
        files::read_plane_rows(f.in, l, l.truth[static_cast<size_t>(p)], element_size(plane) == 2, row0, rows, out,
                               stride, f.staging);
    } else if (plane == CRIDCALC_FILE_DQ_UNION) {
        read_union(f, row0, rows, out, stride);
    } else {
        if (plane <= CRIDCALC_FILE_VAR_RNOISE) {
            const files::PlaneAt &at = l.variances[static_cast<size_t>(plane - CRIDCALC_FILE_VAR_POISSON)];
            // An hdu of 0 marks a variance plane that the file does not have.
            if (at.hdu == 0) throw FileError(CRIDCALC_FILES_E_LAYOUT, f.in.path(), "holds no variance planes");
            files::read_plane_rows(f.in, l, at, false, row0, rows, out, stride, f.staging);
            return;
        }
        // The index planes are not stored. The matching plane of EXTVER numbers is read into the
        // caller's buffer, which also applies its check for truth planes, and is then converted
        // there. The read argument is passed as 0 because truth planes do not depend on it.
        read_plane(f, plane == CRIDCALC_FILE_JUMP_INDEX ? CRIDCALC_FILE_JUMP_READ : CRIDCALC_FILE_SPIKE_READ, 0, row0,
                   rows, dest, stride);
        to_time_order(out, rows, l.cols, stride, l.reads);
    }
}

// The stored place of a plane: the reads' (time order), the results' or
// the truth's.
const files::PlaneAt *stored_plane(const cridcalc_file &f, int32_t plane, int64_t read)
{
    // A null return means that the caller must fetch the values by reading rows; it is not an
    // error. An impossible plane or read number throws instead.
    const files::ExposureLayout &l = f.layout;
    require(plane >= CRIDCALC_FILE_SCI && plane <= CRIDCALC_FILE_SPIKE_INDEX, "no such plane");
    if (plane <= CRIDCALC_FILE_TIME) {
        require(read >= 0 && read < l.reads, "no such read");
        // When the layout carries a list of read times, the times come from that list and there is
        // no plane to point to.
        if (plane == CRIDCALC_FILE_TIME && !l.read_times.empty()) return nullptr;
        if (plane == CRIDCALC_FILE_DQ && f.before_step) return nullptr;
        return &l.planes[static_cast<size_t>(plane)][static_cast<size_t>(read)];
    }
    if (plane <= CRIDCALC_FILE_RESULT_TIME)
        return l.has_results() ? &l.results[static_cast<size_t>(plane - CRIDCALC_FILE_RESULT_SCI)] : nullptr;
    if (plane <= CRIDCALC_FILE_SPIKE_SIZE)
        return l.has_truth() ? &l.truth[static_cast<size_t>(plane - CRIDCALC_FILE_TRUE_RATE)] : nullptr;
    // The union and the index planes are computed, and the variance planes are given no place here
    // either, so all of these are read on demand.
    return nullptr;
}

cridcalc_file_plane_place plane_place(const cridcalc_file &f, int32_t plane, int64_t read)
{
    // This must come before element_size, because it is the step that rejects unknown plane
    // numbers.
    const files::PlaneAt *at = stored_plane(f, plane, read);
    const int32_t element = static_cast<int32_t>(element_size(plane));
    // A compressed plane is decoded into a copy of its own: read on demand.
    if (!at || at->decoded || !at->straight || at->unsigned_offset) return {-1, element};
    const files::ExposureLayout &l = f.layout;
    // The offset is in bytes: index counts the whole planes that precede this one in the same
    // data. For 256 by 256 pixels of 4 bytes, index 3 lies 3 * 262144 = 786432 bytes after data.
    // An offset of -1, above, tells the caller to read rows instead.
    return {at->data + at->index * l.rows * l.cols * element, element};
}

// The numbering 0 to 3 must match ReadPlane, since fill_strip casts the same p to it, and p == 2
// is taken as the 2-byte DQ plane wherever strips are sized.
const cridcalc_array3 &tile_plane(const cridcalc_tile &t, int p)
{
    return p == 0 ? t.in.sci : p == 1 ? t.in.err : p == 2 ? t.in.dq : t.in.time;
}

char *element(const cridcalc_array3 &a, int64_t k, int64_t r, int64_t c)
{
    // Strides count bytes, not elements, hence the char pointer. They are signed, so an array may
    // run backwards.
    return static_cast<char *>(a.data) + k * a.stride[0] + r * a.stride[1] + c * a.stride[2];
}

// Full rows of every read's planes for the tile's rows, read once per strip.
void fill_strip(cridcalc_file &f, int64_t row0, int64_t rows)
{
    // The strip is known by its rows alone. Tiles side by side over the same rows share one
    // reading, while a tile with another first row or height replaces it, so going through tiles
    // row band by row band reads the file least.
    if (f.strip_row0 == row0 && f.strip_rows == rows) return;
    const files::ExposureLayout &l = f.layout;
    for (int p = 0; p < files::READ_PLANES; ++p) {
        // Reads lie one after another in the buffer. For 10 reads, 64 rows and 256 columns of 4
        // bytes, plane_bytes is 65536, the buffer is 655360 bytes and read k starts at k * 65536.
        // load_tile repeats this arithmetic and must agree with it.
        const size_t e = p == 2 ? 2 : 4, plane_bytes = static_cast<size_t>(rows * l.cols) * e;
        f.strip[p].resize(plane_bytes * static_cast<size_t>(l.reads));
        for (int64_t k = 0; k < l.reads; ++k)
            files::read_rows(f.in, l, static_cast<files::ReadPlane>(p), k, row0, rows,
                             f.strip[p].data() + static_cast<size_t>(k) * plane_bytes,
                             static_cast<ptrdiff_t>(l.cols * static_cast<int64_t>(e)), f.staging, f.before_step);
    }
    f.strip_row0 = row0, f.strip_rows = rows;
}

// Copies the tile's columns out of the full-width strip into the caller's arrays, whatever their
// strides.
void load_tile(cridcalc_file &f, const cridcalc_tile &t)
{
    const files::ExposureLayout &l = f.layout;
    // A tile must span all reads, though it may cover any part of the rows and columns. The sizes
    // are checked as non-negative before they are subtracted, which keeps the limits from
    // overflowing.
    require(t.reads == l.reads && t.row0 >= 0 && t.col0 >= 0 && t.rows >= 0 && t.cols >= 0 &&
                t.row0 <= l.rows - t.rows && t.col0 <= l.cols - t.cols,
            "a tile outside the exposure");
    fill_strip(f, t.row0, t.rows);
    for (int p = 0; p < files::READ_PLANES; ++p) {
        const size_t e = p == 2 ? 2 : 4, plane_bytes = static_cast<size_t>(t.rows * l.cols) * e;
        const cridcalc_array3 &a = tile_plane(t, p);
        for (int64_t k = 0; k < t.reads; ++k)
            for (int64_t r = 0; r < t.rows; ++r) {
                // Skips to the read, then the row, then the tile's first column. With 256 columns
                // of 4 bytes, row 2 of a tile at column 128 starts (2 * 256 + 128) * 4 = 2560
                // bytes into its read.
                const unsigned char *from = f.strip[p].data() + static_cast<size_t>(k) * plane_bytes +
                                            static_cast<size_t>(r * l.cols + t.col0) * e;
                if (a.stride[2] == static_cast<ptrdiff_t>(e))  // the tile's row is contiguous: one copy
                    std::memcpy(element(a, k, r, 0), from, static_cast<size_t>(t.cols) * e);
                else
                    for (int64_t c = 0; c < t.cols; ++c) std::memcpy(element(a, k, r, c), from + c * e, e);
            }
    }
}

files::GivenSettings given(const cridcalc_settings *s, uint32_t mask)
{
    files::GivenSettings g;
    // Without settings, the values that GivenSettings starts with remain. The mask is applied
    // either way, cut down to the bits this interface knows.
    if (s) g.values = *s;
    g.given = mask & CRIDCALC_FILE_HAS_ALL;
    return g;
}

void check_shape(const cridcalc_shape *shape)
{
    // The null test comes first because the rest dereferences shape. Rows and columns may each
    // reach 1048576, so a plane has at most 2^40 pixels and its byte count fits easily in 64 bits.
    // The entry points call this before they copy the shape.
    require(shape && shape->reads >= 1 && shape->rows >= 1 && shape->cols >= 1 && shape->reads <= CRIDCALC_MAX_READS &&
                shape->rows <= (1 << 20) && shape->cols <= (1 << 20),
            "a size that is zero, negative or too large");
}

// Only the pointer can be checked here; that the strides and the extent fit the memory is up to
// the caller.
void check_array(const cridcalc_array3 &a) { require(a.data != nullptr, "an array without data"); }
void check_array(const cridcalc_array2 &a) { require(a.data != nullptr, "an array without data"); }

// Rows [row0, row0 + rows) of the caller's arrays into a strip's, element
// by element (the caller's strides are any).
void copy_rows(const cridcalc_array3 &from, const cridcalc_array3 &to, int64_t reads, int64_t row0, int64_t rows,
               int64_t cols, size_t e)
{
    // Only the source is offset by row0. The strip's own rows count from 0, so with row0 at 128
    // the caller's row 130 lands in strip row 2.
    for (int64_t k = 0; k < reads; ++k)
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < cols; ++c)
                std::memcpy(element(to, k, r, c), element(from, k, row0 + r, c), e);
}

// Treats the flat array as a cube with a single read, whose read stride of 0 is never stepped. The
// unnamed parameter keeps the argument list the same as the cube version's.
void copy_rows(const cridcalc_array2 &from, const cridcalc_array2 &to, int64_t, int64_t row0, int64_t rows,
               int64_t cols, size_t e)
{
    copy_rows(cridcalc_array3{from.data, {0, from.stride[0], from.stride[1]}},
              cridcalc_array3{to.data, {0, to.stride[0], to.stride[1]}}, 1, row0, rows, cols, e);
}

// The caller's header cards, each 80 printable ASCII bytes, as a header
// holds them.
std::vector<std::string> header_cards(const char *cards, int64_t count)
{
    // The count is limited before any byte is touched. No cards at all is allowed, with or without
    // a pointer.
    require(count >= 0 && (cards != nullptr || count == 0) && count <= 1000000, "header cards without bytes, or too many");
    std::vector<std::string> kept;
    for (int64_t i = 0; i < count; ++i) {
        // Cards lie back to back with no terminators, so the third starts at byte 160. Bytes above
        // 0x7f are refused whether char is signed or not: they are either negative, below 0x20, or
        // above 0x7e.
        std::string card(cards + i * 80, 80);
        for (const char ch : card)
            if (ch < 0x20 || ch > 0x7e)
                bad_argument("header card " + std::to_string(i + 1) +
                             " holds a byte that is not printable ASCII, which a FITS header cannot hold");
        kept.push_back(std::move(card));
    }
    return kept;
}

// Checks all arrays before the writer starts, then lets it ask for the exposure strip by strip.
// Null results write the reads alone, so contents.with_results has to agree with that pointer;
// variances is looked at only if contents.with_variances is set.
void write_arrays(const char *path, int32_t overwrite, const files::ExposureContents &contents,
                  const cridcalc_inputs *reads, const cridcalc_outputs *results,
                  const cridcalc_extra_outputs *variances = nullptr)
{
    require(path != nullptr && reads != nullptr, "no path or no reads");
    for (const cridcalc_array3 *a : {&reads->sci, &reads->err, &reads->dq, &reads->time}) check_array(*a);
    if (results)
        for (const cridcalc_array2 *a : {&results->sci, &results->err, &results->dq, &results->samp, &results->time})
            check_array(*a);
    const cridcalc_array2 *variance[files::VARIANCE_PLANES] = {};
    if (contents.with_variances) {
        // The caller states the size of its structure. One smaller than this layout is refused
        // before the variance fields are read, since they could lie beyond its end.
        require(variances->struct_size >= sizeof(cridcalc_extra_outputs), "a variance struct_size not known");
        // Same order as the strip's variances array, which the copy below walks with the same
        // index.
        variance[0] = &variances->var_poisson, variance[1] = &variances->var_rnoise;
        for (const cridcalc_array2 *a : variance) check_array(*a);
    }
    const cridcalc_shape s = contents.shape;
    // The overwrite argument is a set of bits. The overwrite bit is tested on its own here, so
    // asking for compression does not by itself permit replacing a file.
    files::write_exposure_file(path, (overwrite & CRIDCALC_FILE_WRITE_OVERWRITE) != 0, contents, [&](int64_t row0, int64_t rows, const files::StripViews &v) {
        copy_rows(reads->sci, v.reads.sci, s.reads, row0, rows, s.cols, 4);
        copy_rows(reads->err, v.reads.err, s.reads, row0, rows, s.cols, 4);
        copy_rows(reads->dq, v.reads.dq, s.reads, row0, rows, s.cols, 2);
        copy_rows(reads->time, v.reads.time, s.reads, row0, rows, s.cols, 4);
        if (!results) return;
        copy_rows(results->sci, v.results.sci, 1, row0, rows, s.cols, 4);
        copy_rows(results->err, v.results.err, 1, row0, rows, s.cols, 4);
        copy_rows(results->dq, v.results.dq, 1, row0, rows, s.cols, 2);
        copy_rows(results->samp, v.results.samp, 1, row0, rows, s.cols, 2);
        copy_rows(results->time, v.results.time, 1, row0, rows, s.cols, 4);
        if (contents.with_variances)
            for (int p = 0; p < files::VARIANCE_PLANES; ++p) copy_rows(*variance[p], v.variances[p], 1, row0, rows, s.cols, 4);
    });
}

}  // namespace

extern "C" {

const char *cridcalc_files_strerror(int32_t status)
{
    // Returns fixed strings and never null, so the result needs no freeing and can be used even
    // when memory has run out.
    switch (status) {
    case CRIDCALC_FILES_OK: return "success";
    case CRIDCALC_FILES_E_ARGUMENT: return "a null pointer, an unknown plane, or rows or reads outside the exposure";
    case CRIDCALC_FILES_E_OPEN: return "not a regular file, or it cannot be read";
    case CRIDCALC_FILES_E_NOT_FITS: return "neither a FITS file nor a gzip-compressed one";
    case CRIDCALC_FILES_E_TRUNCATED: return "the file ends before the data its headers declare";
    case CRIDCALC_FILES_E_UNSOUND: return "a header breaks the rules of FITS structure";
    case CRIDCALC_FILES_E_LAYOUT: return "not an exposure: planes missing, duplicated, misshapen or mistyped";
    case CRIDCALC_FILES_E_SETTING: return "a setting keyword with a value that is not allowed";
    case CRIDCALC_FILES_E_DATA: return "stored data that cannot be decoded";
    case CRIDCALC_FILES_E_PROCESSED: return "a result file, given without reprocess";
    case CRIDCALC_FILES_E_UNITS: return "DATAUNIT missing and no units given";
    case CRIDCALC_FILES_E_OUTPUT: return "the output cannot be written";
    case CRIDCALC_FILES_E_STEP: return "the array interface refused the exposure";
    case CRIDCALC_FILES_E_NO_MEMORY: return "out of memory";
    case CRIDCALC_FILES_E_NOT_FOUND: return "no such file or folder";
    case CRIDCALC_FILES_E_IS_FOLDER: return "a folder, not a file";
    case CRIDCALC_FILES_E_PERMISSION: return "permission denied";
    case CRIDCALC_FILES_E_EXISTS: return "the output exists";
    case CRIDCALC_FILES_E_RESOURCES: return "the system would not start a thread";
    default: return "unknown status";
    }
}

int32_t cridcalc_file_open(const char *path, uint32_t flags, cridcalc_file **file, cridcalc_file_info *info,
                           cridcalc_files_outcome *outcome)
{
    // Cleared before anything can fail, so after an error the caller holds null and not a stale
    // handle.
    if (file) *file = nullptr;
    return guarded(outcome, [&] {
        require(path && file, "no path or no place for the file");
        // Opening and scanning happen in the constructor, so a file that cannot be read or laid
        // out throws here and no handle is given out. On success the caller owns the handle and
        // gives it back through cridcalc_file_close.
        auto *f = new cridcalc_file(path, (flags & CRIDCALC_FILE_BEFORE_STEP) != 0);
        const files::ExposureLayout &l = f->layout;
        if (info) {
            *info = cridcalc_file_info{};
            info->shape = {l.reads, l.rows, l.cols};
            info->settings = l.settings.values;
            info->settings_given = l.settings.given;
            info->cube = l.cube;
            info->processed = l.processed;
            info->has_results = l.has_results();
            info->has_truth = l.has_truth();
            info->step_performed = l.step_performed;
        }
        *file = f;
    });
}

// Null is accepted, since deleting a null pointer does nothing.
void cridcalc_file_close(cridcalc_file *file) { delete file; }

int32_t cridcalc_file_read_rows(cridcalc_file *file, int32_t plane, int64_t read, int64_t row0, int64_t rows,
                                void *dest, ptrdiff_t row_stride, cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        require(file != nullptr, "no file");
        read_plane(*file, plane, read, row0, rows, dest, row_stride);
    });
}

int32_t cridcalc_file_plane_place_of(cridcalc_file *file, int32_t plane, int64_t read, cridcalc_file_plane_place *place,
                                     cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        require(file != nullptr && place != nullptr, "no file or no place");
        *place = plane_place(*file, plane, read);
    });
}

int cridcalc_file_content(const cridcalc_file *file, int64_t *size)
{
    // A null file gives -1 and leaves size as it was.
    if (!file) return -1;
    if (size) *size = file->in.size();
    return file->in.fd();
}

int32_t cridcalc_file_read_times(const cridcalc_file *file, float *times)
{
    // Returns 1 only when it has filled times, which needs room for one float per entry of the
    // layout's list. A 0 leaves times alone, and the caller can read the time plane instead.
    if (!file || !times || file->layout.read_times.empty()) return 0;
    std::copy(file->layout.read_times.begin(), file->layout.read_times.end(), times);
    return 1;
}

int cridcalc_file_load_tile(const cridcalc_tile *tile, void *file)
{
    // Without a handle there is nowhere to record an outcome, so only the nonzero return tells of
    // the failure.
    if (!file) return 1;
    auto *f = static_cast<cridcalc_file *>(file);
    // The outcome goes into the handle, and a successful load resets it to OK. The return is 0 for
    // success and 1 for failure, not the status itself.
    return guarded(&f->last, [&] {
        require(tile != nullptr, "no tile");
        load_tile(*f, *tile);
    }) != CRIDCALC_FILES_OK;
}

int32_t cridcalc_file_last_error(const cridcalc_file *file, cridcalc_files_outcome *outcome)
{
    if (!file) {
        set_outcome(outcome, CRIDCALC_FILES_E_ARGUMENT, "cridcalc: no file");
        return CRIDCALC_FILES_E_ARGUMENT;
    }
    // Only tile loads set this. Failures of the other calls on the handle are reported through
    // their own outcome and do not show here.
    if (outcome) *outcome = file->last;
    return file->last.status;
}

int32_t cridcalc_file_run(const cridcalc_file_run_request *request, cridcalc_message_fn messages, void *user,
                          cridcalc_file_run_summary *summary, cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        require(request && request->in && request->out, "no request, input or output");
        files::RunRequest r;
        r.in = request->in, r.out = request->out;
        r.overrides = given(&request->overrides, request->overrides_given);
        r.overwrite = request->overwrite != 0, r.reprocess = request->reprocess != 0;
        require(request->read_threads >= 0 && request->read_threads <= CRIDCALC_MAX_THREADS,
                "read_threads outside 0 to CRIDCALC_MAX_THREADS");
        r.compress = request->compress != 0;
        // Zero asks for the default of 4 reading threads; negative numbers were refused above.
        r.read_threads = request->read_threads > 0 ? request->read_threads : 4;
        r.threads = request->threads;
        r.messages = messages, r.user = user;
        // Kept in a local first, so the caller's summary is written only if the whole run
        // succeeds.
        const cridcalc_file_run_summary s = files::run_exposure_file(r);
        if (summary) *summary = s;
    });
}

int32_t cridcalc_file_write_exposure(const char *path, int32_t overwrite, const cridcalc_shape *shape,
                                     const cridcalc_settings *settings, uint32_t settings_given,
                                     const cridcalc_inputs *reads, cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        check_shape(shape);
        files::ExposureContents c;
        c.shape = *shape, c.settings = given(settings, settings_given);
        c.compress = (overwrite & CRIDCALC_FILE_WRITE_COMPRESS) != 0;
        write_arrays(path, overwrite, c, reads, nullptr);
    });
}

int32_t cridcalc_file_write_result(const char *path, int32_t overwrite, const cridcalc_shape *shape,
                                   const cridcalc_settings *settings, uint32_t settings_given,
                                   const cridcalc_inputs *reads, const cridcalc_outputs *results,
                                   int32_t step_performed, cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        check_shape(shape);
        // with_results is set below, so missing arrays have to be refused here; write_arrays takes
        // null results to mean an exposure without them.
        require(results != nullptr, "no results");
        files::ExposureContents c;
        c.shape = *shape, c.settings = given(settings, settings_given);
        c.with_results = true, c.step_performed = step_performed != 0;
        c.compress = (overwrite & CRIDCALC_FILE_WRITE_COMPRESS) != 0;
        write_arrays(path, overwrite, c, reads, results);
    });
}

int32_t cridcalc_file_save_result(const cridcalc_file_save_request *request, const cridcalc_shape *shape,
                                  const cridcalc_settings *settings, const cridcalc_inputs *reads,
                                  const cridcalc_outputs *results, int32_t step_performed,
                                  cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        require(request != nullptr, "no request");
        check_shape(shape);
        require(results != nullptr, "no results");
        files::ExposureContents c;
        // All settings are marked as given, because no mask comes with this call.
        c.shape = *shape, c.settings = given(settings, CRIDCALC_FILE_HAS_ALL);
        c.with_results = true, c.step_performed = step_performed != 0;
        c.compress = (request->overwrite & CRIDCALC_FILE_WRITE_COMPRESS) != 0;
        // The cards are checked and copied before any writing starts, so a bad card fails the call
        // with no output begun.
        c.cards = header_cards(request->cards, request->card_count);
        if (request->input) c.input_name = files::base_name(request->input);
        // Variances are written only if the caller supplied them and the settings call for them.
        // With either missing, write_arrays leaves the pointer alone.
        c.with_variances = request->variances != nullptr && files::writes_variances(c.settings.values);
        write_arrays(request->path, request->overwrite, c, reads, results, request->variances);
    });
}

int32_t cridcalc_file_write_strips(const char *path, int32_t overwrite, const cridcalc_shape *shape,
                                   const cridcalc_settings *settings, uint32_t settings_given, int32_t with_truth,
                                   cridcalc_file_strip_fn fill, void *user, cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        check_shape(shape);
        require(path && fill, "no path or no strip source");
        files::ExposureContents c;
        c.shape = *shape, c.settings = given(settings, settings_given), c.with_truth = with_truth != 0;
        c.compress = (overwrite & CRIDCALC_FILE_WRITE_COMPRESS) != 0;
        files::write_exposure_file(path, (overwrite & CRIDCALC_FILE_WRITE_OVERWRITE) != 0, c, [&](int64_t row0, int64_t rows, const files::StripViews &v) {
            // The callback must fill the strip before it returns; any nonzero return ends the
            // writing with an error. It gets a null truth view unless truth planes were asked for,
            // so it must test that pointer.
            if (fill(row0, rows, &v.reads, c.with_truth ? &v.truth : nullptr, user) != 0)
                throw FileError(CRIDCALC_FILES_E_OUTPUT, path, "not written: its strips stopped coming");
        });
    });
}

int32_t cridcalc_file_check_output(const char *path, int32_t overwrite, const char *input,
                                   cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        require(path != nullptr, "no path");
        std::vector<std::string> inputs;
        if (input) inputs.emplace_back(input);
        // Any nonzero overwrite counts as permission here and in cridcalc_file_publish, unlike the
        // writers above, which look at single bits.
        files::check_output_path(path, overwrite != 0, inputs);
    });
}

int32_t cridcalc_file_publish(const char *path, const void *bytes, size_t size, int32_t overwrite,
                              cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        require(path != nullptr && (bytes != nullptr || size == 0), "no path or no bytes");
        // Null with a size of 0 is allowed and gives an empty file's contents, as adding 0 to a
        // null pointer is valid in C++.
        const auto *b = static_cast<const unsigned char *>(bytes);
        files::publish_file(path, std::vector<unsigned char>(b, b + size), overwrite != 0);
    });
}

int32_t cridcalc_file_is_result(const char *path, int32_t *is_result, cridcalc_files_outcome *outcome)
{
    return guarded(outcome, [&] {
        require(path != nullptr && is_result != nullptr, "no path or no flag");
        *is_result = 0;
        // Looks for the keywords in the file's bytes without building a handle or scanning the
        // layout. The flag is cleared first, so it reads 0 if this throws.
        files::InputBytes bytes(path);
        *is_result = files::carries_result_keywords(bytes);
    });
}

size_t cridcalc_files_printable_name(const char *name, int32_t ascii_only, char *out, size_t size)
{
    try {
        const std::string text = files::printable_name(name ? name : "", ascii_only != 0);
        if (out && size > 0) std::snprintf(out, size, "%s", text.c_str());
        // Returns the full length without the terminator, even if out was too small. A caller can
        // pass a null out to measure: a return of 12 calls for 13 bytes. A failure gives 0 and an
        // empty string.
        return text.size();
    } catch (...) {
        if (out && size > 0) out[0] = 0;
        return 0;
    }
}

void cridcalc_files_clean_up_on_signals(void) { files::install_interrupt_cleanup(); }

}  // extern "C"
