#include "run_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "cridcalc/arrays.h"
#include "cridcalc/records.h"
#include "file_error.h"
#include "layout.h"
#include "plane_reader.h"
#include "result_file.h"
#include "started_thread.h"

namespace files {
namespace {

template <typename T>
T *element(const cridcalc_array3 &a, int64_t k, int64_t r)
{
    return reinterpret_cast<T *>(static_cast<char *>(a.data) + k * a.stride[0] + r * a.stride[1]);
}

template <typename T>
T *element(const cridcalc_array2 &a, int64_t r, int64_t c)
{
    return reinterpret_cast<T *>(static_cast<char *>(a.data) + r * a.stride[0] + c * a.stride[1]);
}

// Adds the tile's pixels to the run's counts, as the library counts them.
void count_tile(const cridcalc_tile &t, const cridcalc_settings &settings, cridcalc_file_run_summary &summary)
{
    const cridcalc_shape shape{t.reads, t.rows, t.cols};
    cridcalc_outcome outcome;
    if (cridcalc_count_results(&shape, &settings, 1, &t.out, &summary.counts, &outcome) != CRIDCALC_ARRAYS_OK)
        throw FileError(CRIDCALC_FILES_E_STEP, "cridcalc", outcome.text);
}

// Runs work(i, staging) for every i below count on `threads` threads, this
// one included: thread w takes i = w, w + threads, ... Each thread has its
// own scratch space, this one `own`. Rethrows the first failure once every
// thread has stopped; a thread that cannot be started is a failure (of the
// file `path`), the threads started before it joined.
template <typename Work>
void on_threads(const std::string &path, size_t count, int threads, std::vector<unsigned char> &own, Work work)
{
    const size_t n = static_cast<size_t>(std::max(1, threads));
    std::vector<std::exception_ptr> failures(n + 1);
    const auto share = [&](size_t w, std::vector<unsigned char> &staging) {
        try {
            for (size_t i = w; i < count; i += n) work(i, staging);
        } catch (...) {
            failures[w] = std::current_exception();
        }
    };
    std::vector<std::thread> others;
    try {
        for (size_t w = 1; w < n; ++w)
            others.push_back(started_thread(path, [&share, w] {
                std::vector<unsigned char> staging;
                share(w, staging);
            }));
        share(0, own);
    } catch (...) {
        failures[n] = std::current_exception();
    }
    for (std::thread &t : others) t.join();
    for (const std::exception_ptr &f : failures)
        if (f) std::rethrow_exception(f);
}

// The run's tile callbacks: a strip of rows of every read comes from the
// input and goes to the result file. An exposure of one tile column is read
// straight into the tile's records and written straight from them; a wider
// one passes through strip buffers, since a tile holds only part of each
// file row.
class StripStream {
public:
    StripStream(const InputFits &in, const ExposureLayout &layout, ResultFile &out, cridcalc_file_run_summary &summary,
                int read_threads, bool before_step)
        : in_(in), layout_(layout), out_(out), summary_(summary), wide_(layout.cols > PLANE_COLS),
          read_threads_(read_threads), before_step_(before_step)
    {
    }

    int load(const cridcalc_tile &t)
    {
        if (t.row0 == 0 && t.col0 == 0) advise_huge_pages(t);
        return guarded([&] { wide_ ? load_wide(t) : load_narrow(t); });
    }
    int store(const cridcalc_tile &t) { return guarded([&] { wide_ ? store_wide(t) : store_narrow(t); }); }

    // The exception that stopped the exposure, rethrown on the tool's side
    // of the array interface.
    void rethrow() const
    {
        if (failure_) std::rethrow_exception(failure_);
    }

    // Seconds spent in the callbacks, reading and writing.
    double io_seconds() const { return io_seconds_; }

private:
    template <typename F>
    int guarded(F &&work)
    {
        const auto start = std::chrono::steady_clock::now();
        int stop = 0;
        try {
            work();
        } catch (...) {
            failure_ = std::current_exception();
            stop = 1;
        }
        io_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return stop;
    }

    // The records are fresh, untouched memory that every load writes all
    // over: faulted in as huge pages, they cost a fraction of the page
    // faults (advice only; the records stay the array interface's).
    static void advise_huge_pages(const cridcalc_tile &t)
    {
        const cridcalc_array3 *stacks[] = {&t.in.sci, &t.in.err, &t.in.dq, &t.in.time};
        uintptr_t low = UINTPTR_MAX, high = 0;
        for (const cridcalc_array3 *a : stacks)
            for (int64_t k : {int64_t{0}, t.reads - 1}) {
                const auto p = reinterpret_cast<uintptr_t>(element<char>(*a, k, 0));
                low = std::min(low, p), high = std::max(high, p);
            }
        const uintptr_t huge = uintptr_t{2} << 20;
        low = (low + huge - 1) & ~(huge - 1), high &= ~(huge - 1);
        if (high > low) madvise(reinterpret_cast<void *>(low), high - low, MADV_HUGEPAGE);
    }

    const cridcalc_array3 &view(const cridcalc_tile &t, int p) const
    {
        const cridcalc_inputs &in = t.in;
        return p == 0 ? in.sci : p == 1 ? in.err : p == 2 ? in.dq : in.time;
    }

    void load_narrow(const cridcalc_tile &t)
    {
        read_planes(t, [&](int p, int64_t k) { return Destination{element<char>(view(t, p), k, 0), view(t, p).stride[1]}; });
    }

    // Where read k of plane p goes: its first row, and the bytes from row to row.
    struct Destination {
        char *rows;
        ptrdiff_t stride;
    };

    // Reads the tile's rows, every column, of every plane of every read to
    // where(p, k). Planes that need no CFITSIO are shared out among the
    // read threads: copying them from the page cache into fresh memory is
    // the longest part of a run. The others are read on this thread, which
    // alone uses the file's CFITSIO handle.
    template <typename Where>
    void read_planes(const cridcalc_tile &t, Where where)
    {
        std::vector<std::pair<int, int64_t>> shared, converted;
        for (int p = 0; p < READ_PLANES; ++p)
            for (int64_t k = 0; k < t.reads; ++k)
                (read_needs_no_cfitsio(layout_, static_cast<ReadPlane>(p), k) ? shared : converted).emplace_back(p, k);
        const auto read = [&](std::pair<int, int64_t> plane, std::vector<unsigned char> &staging) {
            const auto [p, k] = plane;
            const Destination d = where(p, k);
            read_rows(in_, layout_, static_cast<ReadPlane>(p), k, t.row0, t.rows, d.rows, d.stride, staging, before_step_);
        };
        on_threads(in_.path(), shared.size(), read_threads_, staging_,
                   [&](size_t i, std::vector<unsigned char> &staging) { read(shared[i], staging); });
        for (const auto &plane : converted) read(plane, staging_);
    }

    // The tile's result planes, the variance parts after the five where
    // the file holds them.
    int result_planes() const { return RESULT_PLANES + (out_.has_variances() ? VARIANCE_PLANES : 0); }
    static const cridcalc_array2 &result_plane(const cridcalc_tile &t, int p)
    {
        const cridcalc_array2 *planes[RESULT_PLANES + VARIANCE_PLANES] = {
            &t.out.sci, &t.out.err, &t.out.dq, &t.out.samp, &t.out.time, &t.extra.var_poisson, &t.extra.var_rnoise};
        return *planes[p];
    }

    void store_narrow(const cridcalc_tile &t)
    {
        count_tile(t, layout_.settings.values, summary_);
        const cridcalc_outputs &o = t.out;
        for (int p = 0; p < result_planes(); ++p)
            out_.put_result_rows(p, t.row0, t.rows, result_plane(t, p).data, result_plane(t, p).stride[0]);
        for (int64_t k = 0; k < t.reads; ++k)
            out_.put_dq_rows(k, t.row0, t.rows, element<char>(o.sample_dq, k, 0), o.sample_dq.stride[1]);
    }

    // The strip's planes, read k of plane p at strip_[p] + k * plane bytes.
    size_t element_size(int p) const { return p == static_cast<int>(ReadPlane::dq) ? 2 : 4; }
    // Result plane p's values: DQ and SAMP are 16-bit, the others float.
    static size_t result_element_size(int p) { return p == 2 || p == 3 ? 2 : 4; }
    size_t strip_plane_bytes(int p, int64_t rows) const { return static_cast<size_t>(rows * layout_.cols) * element_size(p); }

    void load_wide(const cridcalc_tile &t)
    {
        if (t.col0 == 0) read_strip(t);
        for (int p = 0; p < READ_PLANES; ++p) {
            const size_t e = element_size(p), row_bytes = static_cast<size_t>(layout_.cols) * e;
            for (int64_t k = 0; k < t.reads; ++k) {
                const unsigned char *plane = strip_[p].data() + static_cast<size_t>(k) * strip_plane_bytes(p, t.rows);
                for (int64_t r = 0; r < t.rows; ++r)
                    std::memcpy(element<char>(view(t, p), k, r), plane + r * row_bytes + t.col0 * e,
                                static_cast<size_t>(t.cols) * e);
            }
        }
    }

    void read_strip(const cridcalc_tile &t)
    {
        for (int p = 0; p < READ_PLANES; ++p) strip_[p].resize(strip_plane_bytes(p, t.rows) * static_cast<size_t>(t.reads));
        read_planes(t, [&](int p, int64_t k) {
            return Destination{reinterpret_cast<char *>(strip_[p].data()) + static_cast<size_t>(k) * strip_plane_bytes(p, t.rows),
                               static_cast<ptrdiff_t>(layout_.cols * element_size(p))};
        });
        for (int p = 0; p < result_planes(); ++p)
            results_[p].resize(static_cast<size_t>(t.rows * layout_.cols) * result_element_size(p));
    }

    void store_wide(const cridcalc_tile &t)
    {
        count_tile(t, layout_.settings.values, summary_);
        const cridcalc_outputs &o = t.out;
        for (int p = 0; p < result_planes(); ++p) {
            const size_t e = result_element_size(p);
            for (int64_t r = 0; r < t.rows; ++r)
                std::memcpy(results_[p].data() + (r * layout_.cols + t.col0) * e, element<char>(result_plane(t, p), r, 0),
                            static_cast<size_t>(t.cols) * e);
        }
        // The step's dq words go back into the strip's dq planes.
        const int dq = static_cast<int>(ReadPlane::dq);
        for (int64_t k = 0; k < t.reads; ++k)
            for (int64_t r = 0; r < t.rows; ++r)
                std::memcpy(strip_[dq].data() + static_cast<size_t>(k) * strip_plane_bytes(dq, t.rows) +
                                (r * layout_.cols + t.col0) * 2,
                            element<char>(o.sample_dq, k, r), static_cast<size_t>(t.cols) * 2);
        if (t.col0 + t.cols == layout_.cols) write_strip(t);
    }

    void write_strip(const cridcalc_tile &t)
    {
        for (int p = 0; p < result_planes(); ++p)
            out_.put_result_rows(p, t.row0, t.rows, results_[p].data(),
                                 static_cast<ptrdiff_t>(layout_.cols * result_element_size(p)));
        const int dq = static_cast<int>(ReadPlane::dq);
        for (int64_t k = 0; k < t.reads; ++k)
            out_.put_dq_rows(k, t.row0, t.rows, strip_[dq].data() + static_cast<size_t>(k) * strip_plane_bytes(dq, t.rows),
                             static_cast<ptrdiff_t>(layout_.cols * 2));
    }

    const InputFits &in_;
    const ExposureLayout &layout_;
    ResultFile &out_;
    cridcalc_file_run_summary &summary_;
    const bool wide_;
    const int read_threads_;
    const bool before_step_;
    std::vector<unsigned char> staging_, strip_[READ_PLANES], results_[RESULT_PLANES + VARIANCE_PLANES];
    std::exception_ptr failure_;
    double io_seconds_ = 0.0;
};

int load_tile(const cridcalc_tile *tile, void *stream) { return static_cast<StripStream *>(stream)->load(*tile); }
int store_tile(const cridcalc_tile *tile, void *stream) { return static_cast<StripStream *>(stream)->store(*tile); }

void check_input(const InputFits &in, const ExposureLayout &layout, const RunRequest &request)
{
    if (layout.processed && !request.reprocess)
        in.fail("was already processed by cridcalc (it carries the result keywords)", CRIDCALC_FILES_E_PROCESSED);
    if (!((layout.settings.given | request.overrides.given) & CRIDCALC_FILE_HAS_UNITS))
        in.fail(std::string("keyword ") + key::units + " is missing", CRIDCALC_FILES_E_UNITS);
}

}  // namespace

cridcalc_file_run_summary run_exposure_file(const RunRequest &request)
{
    check_output_path(request.out, request.overwrite, {request.in});
    InputFits in(request.in);
    ExposureLayout layout = scan_exposure(in);
    check_input(in, layout, request);
    apply_overrides(layout.settings, request.overrides);
    const cridcalc_settings &settings = layout.settings.values;
    if (!std::isfinite(settings.reject_threshold) || !std::isfinite(settings.zread_time))
        in.fail("a setting is not a finite number", CRIDCALC_FILES_E_SETTING);

    cridcalc_file_run_summary summary{};
    summary.shape = {layout.reads, layout.rows, layout.cols};
    summary.settings = settings;
    ResultFile out(in, layout, layout.settings, request.out, request.overwrite, request.compress);
    StripStream stream(in, layout, out, summary, request.read_threads, layout.processed);
    cridcalc_outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    cridcalc_fit_tiles_threaded(&summary.shape, &settings, load_tile, store_tile, &stream, request.threads,
                                request.messages, request.user, &outcome);
    summary.step_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - stream.io_seconds();
    stream.rethrow();
    if (outcome.status != CRIDCALC_ARRAYS_OK) in.fail(outcome.text, CRIDCALC_FILES_E_STEP);
    summary.threshold_used = outcome.threshold_used;
    summary.step_performed = outcome.step_performed;
    if (!summary.step_performed)
        summary.counts = cridcalc_run_counts{};
    out.finish(outcome.threshold_used, summary.step_performed != 0);
    return summary;
}

}  // namespace files
