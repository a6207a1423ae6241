#include "exposure_fit.h"

#include <atomic>
#include <memory>
#include <new>

#include "checks.h"
#include "sample_checks.h"
#include "scratch.h"
#include "strided.h"
#include "workers.h"

namespace arrays {
namespace {

// Blocks are rows of up to kBlockPixels pixels (a whole row where it fits,
// else pieces of whole 16-pixel segments), as many rows as make about
// kBlockPixels: large enough that each block's pool fills its vectors
// several times over, small enough that every thread gets many blocks and
// that a block's flag words, copied to sample_dq first, are still in cache
// when the core reads them.
constexpr int kBlockPixels = 4096;
constexpr int64_t kBlockSampleBytes = 384 * 1024;
constexpr int kSegmentAlign = 16;

struct BlockGrid {
    int64_t rows, cols;
    int block_rows, block_cols;
    int64_t col_blocks, count;

    explicit BlockGrid(const cridcalc_shape &s) : rows(s.rows), cols(s.cols)
    {
        int64_t pixels = kBlockSampleBytes / (14 * s.reads);
        pixels = pixels < kSegmentAlign ? kSegmentAlign : pixels > kBlockPixels ? kBlockPixels : pixels;
        block_cols = static_cast<int>(cols <= pixels ? cols : pixels / kSegmentAlign * kSegmentAlign);
        const int64_t rows_per_block = pixels / block_cols;
        block_rows = static_cast<int>(rows_per_block < 1 ? 1 : rows_per_block < rows ? rows_per_block : rows);
        col_blocks = (cols + block_cols - 1) / block_cols;
        count = (rows + block_rows - 1) / block_rows * col_blocks;
    }
    int pixels() const { return block_rows * block_cols; }
    Block block(int64_t i) const
    {
        const int64_t row0 = i / col_blocks * block_rows, col0 = i % col_blocks * block_cols;
        return {row0, col0, static_cast<int>(rows - row0 < block_rows ? rows - row0 : block_rows),
                static_cast<int>(cols - col0 < block_cols ? cols - col0 : block_cols)};
    }
};

// The core reads and writes a plane where it lies when its columns are
// adjacent elements (or there is one column) and, for a stack of reads,
// when its reads do not share cache sets; any other plane goes through a
// block buffer.
bool in_place(ptrdiff_t col_stride, ptrdiff_t element, int64_t cols) { return col_stride == element || cols == 1; }

// The samples of a segment are read from every read at once: where the
// reads lie a multiple of 4 KB apart (planes of 1024, 2048 ... columns),
// all of them fall in the same cache sets, which hold only a few, and the
// lines fetched ahead are gone before they are used. Such stacks are read
// through a block buffer whose reads are a cache line out of step
// (docs/performance.md).
constexpr ptrdiff_t kAliasingStride = 4096;

bool read_in_place(const cridcalc_array3 &a, ptrdiff_t element, const cridcalc_shape &s)
{
    return in_place(a.stride[2], element, s.cols) && (s.reads == 1 || a.stride[0] % kAliasingStride != 0);
}

// A block buffer of one plane, allocated only where the plane needs one.
struct PlaneBuffer {
    PlaneBuffer(bool needed, int64_t bytes) : needed(needed), bytes(needed ? static_cast<size_t>(bytes) : 0) {}
    bool ok() const { return !needed || bytes.ok(); }
    bool needed;
    cridcalc::ScratchArray<char> bytes;
};

// How the planes of this call reach the core.
struct Routes {
    bool sci, err, time, dq, out_sci, out_err, out_time, out_dq, out_samp;
    bool var_poisson, var_rnoise;  // also for planes not wanted: they get no buffer
    bool dq_is_sample_dq;  // sample_dq is in.dq itself

    Routes(const cridcalc_shape &s, const cridcalc_inputs &in, const cridcalc_outputs &out, const ExtraPlanes &extra)
        : sci(read_in_place(in.sci, 4, s)),
          err(read_in_place(in.err, 4, s)),
          time(read_in_place(in.time, 4, s)),
          // The core marks the flag words in place: in sample_dq, which
          // takes in.dq's words first.
          dq(read_in_place(out.sample_dq, 2, s)),
          out_sci(in_place(out.sci.stride[1], 4, s.cols)),
          out_err(in_place(out.err.stride[1], 4, s.cols)),
          out_time(in_place(out.time.stride[1], 4, s.cols)),
          out_dq(in_place(out.dq.stride[1], 2, s.cols)),
          out_samp(in_place(out.samp.stride[1], 2, s.cols)),
          var_poisson(!extra.var_poisson.data || in_place(extra.var_poisson.stride[1], 4, s.cols)),
          var_rnoise(!extra.var_rnoise.data || in_place(extra.var_rnoise.stride[1], 4, s.cols)),
          dq_is_sample_dq(in.dq.data == out.sample_dq.data && in.dq.stride[0] == out.sample_dq.stride[0] &&
                          in.dq.stride[1] == out.sample_dq.stride[1] && in.dq.stride[2] == out.sample_dq.stride[2])
    {
    }
};

// One worker's buffers and core scratch.
struct Worker {
    Worker(const Routes &routes, int pixels, int64_t reads, bool optimal)
        : sci(!routes.sci, packed_read_bytes(pixels, 4) * reads),
          err(!routes.err, packed_read_bytes(pixels, 4) * reads),
          time(!routes.time, packed_read_bytes(pixels, 4) * reads),
          dq(!routes.dq, packed_read_bytes(pixels, 2) * reads),
          out_sci(!routes.out_sci, pixels * 4),
          out_err(!routes.out_err, pixels * 4),
          out_time(!routes.out_time, pixels * 4),
          out_dq(!routes.out_dq, pixels * 2),
          out_samp(!routes.out_samp, pixels * 2),
          var_poisson(!routes.var_poisson, pixels * 4),
          var_rnoise(!routes.var_rnoise, pixels * 4),
          scratch(static_cast<int>(reads), optimal)
    {
    }
    bool ok() const
    {
        return sci.ok() && err.ok() && time.ok() && dq.ok() && out_sci.ok() && out_err.ok() && out_time.ok() &&
               out_dq.ok() && out_samp.ok() && var_poisson.ok() && var_rnoise.ok() && scratch.ok();
    }

    PlaneBuffer sci, err, time, dq, out_sci, out_err, out_time, out_dq, out_samp, var_poisson, var_rnoise;
    cridcalc::DriverScratch scratch;
};

// The block of an input array, or its copy in the buffer.
template <size_t Bytes>
Strided input_block(const cridcalc_array3 &a, const Block &b, int64_t reads, PlaneBuffer &buffer)
{
    const Strided where = block_of(a, b);
    if (!buffer.needed) return where;
    const Strided copy = packed(buffer.bytes.data(), b, Bytes);
    copy_block<Bytes>(where, copy, reads, b.rows, b.cols);
    return copy;
}

template <size_t Bytes>
Strided output_block(const cridcalc_array2 &a, const Block &b, PlaneBuffer &buffer)
{
    return buffer.needed ? packed(buffer.bytes.data(), b, Bytes) : block_of(a, b);
}

template <size_t Bytes>
void store_buffered(const PlaneBuffer &buffer, const Strided &from, const cridcalc_array2 &a, const Block &b)
{
    if (buffer.needed) copy_block<Bytes>(from, block_of(a, b), 1, b.rows, b.cols);
}

class ExposureFit {
public:
    ExposureFit(const cridcalc_shape &shape, const cridcalc_inputs &in, const cridcalc_outputs &out,
                const ExtraPlanes &extra, const Step &step)
        : shape_(shape), in_(in), out_(out), extra_(extra), step_(step), grid_(shape), routes_(shape, in, out, extra)
    {
    }

    int64_t blocks() const { return grid_.count; }

    bool allocate(int workers)
    {
        workers_.reset(new (std::nothrow) std::unique_ptr<Worker>[workers]);
        if (!workers_) return false;
        for (int w = 0; w < workers; ++w) {
            workers_[w].reset(new (std::nothrow) Worker(routes_, grid_.pixels(), shape_.reads,
                                                     cridcalc::fits_optimal(step_.settings)));
            if (!workers_[w] || !workers_[w]->ok()) return false;
        }
        return true;
    }

    // Worker w's share: the next block not yet taken, until none is left.
    static void work(void *self, int w)
    {
        ExposureFit &fit = *static_cast<ExposureFit *>(self);
        for (int64_t i = fit.next_++; i < fit.grid_.count && !fit.faulty_; i = fit.next_++)
            fit.fit_block(fit.grid_.block(i), *fit.workers_[w]);
    }

    // Whether a block held a sample with no meaning (the blocks after it
    // were then left alone).
    bool faulty() const { return faulty_; }

private:
    void fit_block(const Block &b, Worker &w)
    {
        const int64_t reads = shape_.reads;
        const Strided sci = input_block<4>(in_.sci, b, reads, w.sci);
        const Strided err = input_block<4>(in_.err, b, reads, w.err);
        const Strided time = input_block<4>(in_.time, b, reads, w.time);
        const Strided sample_dq = block_of(out_.sample_dq, b);
        const Strided dq = w.dq.needed ? packed(w.dq.bytes.data(), b, 2) : sample_dq;
        if (w.dq.needed || !routes_.dq_is_sample_dq) copy_block<2>(block_of(in_.dq, b), dq, reads, b.rows, b.cols);
        const Strided out_sci = output_block<4>(out_.sci, b, w.out_sci), out_err = output_block<4>(out_.err, b, w.out_err),
                      out_time = output_block<4>(out_.time, b, w.out_time), out_dq = output_block<2>(out_.dq, b, w.out_dq),
                      out_samp = output_block<2>(out_.samp, b, w.out_samp);
        cridcalc::BlockView v{read_planes<float>(sci),      read_planes<float>(err),     read_planes<float>(time),
                                    read_planes<int16_t>(dq),     result_plane<float>(out_sci), result_plane<float>(out_err),
                                    result_plane<float>(out_time), result_plane<int16_t>(out_dq),
                                    result_plane<int16_t>(out_samp), b.rows, b.cols,
                                    !(w.sci.needed && w.err.needed && w.time.needed && w.dq.needed)};
        if (step_.performed && !block_meaningful(v, static_cast<int>(reads))) {
            faulty_ = true;
            return;
        }
        Strided var_poisson{}, var_rnoise{};
        if (extra_.var_poisson.data) {
            var_poisson = output_block<4>(extra_.var_poisson, b, w.var_poisson);
            v.var_poisson = result_plane<float>(var_poisson);
        }
        if (extra_.var_rnoise.data) {
            var_rnoise = output_block<4>(extra_.var_rnoise, b, w.var_rnoise);
            v.var_rnoise = result_plane<float>(var_rnoise);
        }
        step_.run(v, w.scratch);
        store_buffered<4>(w.out_sci, out_sci, out_.sci, b);
        store_buffered<4>(w.out_err, out_err, out_.err, b);
        store_buffered<4>(w.out_time, out_time, out_.time, b);
        store_buffered<2>(w.out_dq, out_dq, out_.dq, b);
        store_buffered<2>(w.out_samp, out_samp, out_.samp, b);
        if (extra_.var_poisson.data) store_buffered<4>(w.var_poisson, var_poisson, extra_.var_poisson, b);
        if (extra_.var_rnoise.data) store_buffered<4>(w.var_rnoise, var_rnoise, extra_.var_rnoise, b);
        if (w.dq.needed) copy_block<2>(dq, sample_dq, reads, b.rows, b.cols);
    }

    const cridcalc_shape &shape_;
    const cridcalc_inputs &in_;
    const cridcalc_outputs &out_;
    const ExtraPlanes &extra_;
    const Step &step_;
    const BlockGrid grid_;
    const Routes routes_;
    std::unique_ptr<std::unique_ptr<Worker>[]> workers_;
    std::atomic<int64_t> next_{0};
    std::atomic<bool> faulty_{false};
};

}  // namespace

int32_t fit_exposure(const cridcalc_shape &shape, const cridcalc_inputs &in, const cridcalc_outputs &out,
                     const ExtraPlanes &extra, const Step &step, int32_t threads, cridcalc_outcome *outcome)
{
    ExposureFit fit(shape, in, out, extra, step);
    const int workers = worker_count(threads, fit.blocks());
    if (!fit.allocate(workers))
        return refuse(outcome, CRIDCALC_ARRAYS_E_NO_MEMORY, "no memory for %d threads' scratch for ramps of %lld reads",
                      workers, static_cast<long long>(shape.reads));
    run_workers(ExposureFit::work, &fit, workers);
    // The first such sample, in row-major order, whichever block met one.
    if (fit.faulty())
        return check_samples(in.time, in.err, shape.reads, shape.rows, shape.cols, 0, 0, threads, outcome);
    return CRIDCALC_ARRAYS_OK;
}

}  // namespace arrays
