#include "tile_stream.h"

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

constexpr int kTileSide = 256;
// Rows of a tile that one worker fits at a time (4096 pixels).
constexpr int kJobRows = 16;
// What the tiles in flight at once may take, unless one tile takes more.
constexpr int64_t kTileBudgetBytes = int64_t{256} << 20;

// One tile's samples and results, [read][row][col] in time order with rows
// of the widest tile, the same places for every tile it holds; the
// variance parts only for the method that has them.
class TileBuffer {
public:
    TileBuffer(int rows, int cols, int64_t reads, bool variances)
        : rows_(rows), cols_(cols), reads_(reads), variances_(variances),
          sci_(plane_bytes(4) * reads), err_(plane_bytes(4) * reads), time_(plane_bytes(4) * reads),
          dq_(plane_bytes(2) * reads), out_sci_(plane_bytes(4)), out_err_(plane_bytes(4)), out_time_(plane_bytes(4)),
          out_dq_(plane_bytes(2)), out_samp_(plane_bytes(2)), var_poisson_(variances ? plane_bytes(4) : 0),
          var_rnoise_(variances ? plane_bytes(4) : 0)
    {
    }
    bool ok() const
    {
        return sci_.ok() && err_.ok() && time_.ok() && dq_.ok() && out_sci_.ok() && out_err_.ok() && out_time_.ok() &&
               out_dq_.ok() && out_samp_.ok() && (!variances_ || (var_poisson_.ok() && var_rnoise_.ok()));
    }
    static int64_t bytes(int rows, int cols, int64_t reads) { return int64_t{rows} * cols * (14 * reads + 22); }

    // The views a tile of rows [row0, row0 + rows) and columns
    // [col0, col0 + cols) gets.
    cridcalc_tile describe(int64_t row0, int64_t col0, int rows, int cols) const
    {
        cridcalc_tile t{};
        t.row0 = row0, t.col0 = col0, t.rows = rows, t.cols = cols, t.reads = reads_;
        t.in = {stack(sci_, 4), stack(err_, 4), stack(dq_, 2), stack(time_, 4)};
        t.out = {plane(out_sci_, 4), plane(out_err_, 4), plane(out_dq_, 2), plane(out_samp_, 2), plane(out_time_, 4),
                 t.in.dq};
        t.extra.struct_size = sizeof t.extra;
        if (variances_) {
            t.extra.var_poisson = plane(var_poisson_, 4);
            t.extra.var_rnoise = plane(var_rnoise_, 4);
        }
        return t;
    }

    // Rows [r0, r0 + rows) of the tile as the core's block.
    cridcalc::BlockView block(int r0, int rows, int cols) const
    {
        const ptrdiff_t skip4 = r0 * row_bytes(4), skip2 = r0 * row_bytes(2);
        cridcalc::BlockView v{{sci_.data() + skip4, plane_bytes(4), row_bytes(4)},  {err_.data() + skip4, plane_bytes(4), row_bytes(4)},
                {time_.data() + skip4, plane_bytes(4), row_bytes(4)}, {dq_.data() + skip2, plane_bytes(2), row_bytes(2)},
                {out_sci_.data() + skip4, row_bytes(4)},              {out_err_.data() + skip4, row_bytes(4)},
                {out_time_.data() + skip4, row_bytes(4)},             {out_dq_.data() + skip2, row_bytes(2)},
                {out_samp_.data() + skip2, row_bytes(2)},             rows,
                cols};
        if (variances_) {
            v.var_poisson = {var_poisson_.data() + skip4, row_bytes(4)};
            v.var_rnoise = {var_rnoise_.data() + skip4, row_bytes(4)};
        }
        return v;
    }

private:
    ptrdiff_t row_bytes(ptrdiff_t element) const { return cols_ * element; }
    ptrdiff_t plane_bytes(ptrdiff_t element) const { return rows_ * cols_ * element; }
    cridcalc_array3 stack(cridcalc::ScratchArray<char> &a, ptrdiff_t e) const
    {
        return {a.data(), {plane_bytes(e), row_bytes(e), e}};
    }
    cridcalc_array2 plane(cridcalc::ScratchArray<char> &a, ptrdiff_t e) const
    {
        return {a.data(), {row_bytes(e), e}};
    }

    int rows_, cols_;
    int64_t reads_;
    bool variances_;
    mutable cridcalc::ScratchArray<char> sci_, err_, time_, dq_, out_sci_, out_err_, out_time_, out_dq_, out_samp_,
        var_poisson_, var_rnoise_;
};

// At most this many tiles in flight, whatever their size.
constexpr int kMaxTilesAtOnce = 64;

// The tiles of one wave: loaded one after another, fitted by every worker
// at once in jobs of kJobRows rows, then stored in order.
class TileStream {
public:
    TileStream(const cridcalc_shape &shape, const Step &step) : shape_(shape), step_(step) {}

    // Room for up to `tiles` tiles at once, as far as memory allows (at
    // least one), and scratch for the workers of the largest wave.
    bool allocate(int tiles, int32_t threads)
    {
        const int rows = tile_side(shape_.rows), cols = tile_side(shape_.cols);
        for (slots_ = 0; slots_ < tiles; ++slots_) {
            buffers_[slots_].reset(new (std::nothrow) TileBuffer(rows, cols, shape_.reads, optimal()));
            if (!buffers_[slots_] || !buffers_[slots_]->ok()) {
                buffers_[slots_].reset();
                break;
            }
        }
        if (slots_ == 0) return false;
        workers_ = worker_count(threads, int64_t{slots_} * jobs_per_tile());
        scratch_.reset(new (std::nothrow) WorkerScratch(workers_, shape_.reads, optimal()));
        return scratch_ && scratch_->ok();
    }

    // The report comes once the first tile is loaded, as the library gives
    // it on its first call.
    int32_t run(cridcalc_tile_fn load, cridcalc_tile_fn store, void *user, cridcalc_message_fn messages,
                void *message_user, cridcalc_outcome *outcome)
    {
        bool reported = false;
        for (int64_t row0 = 0; row0 < shape_.rows; row0 += kTileSide)
            for (int64_t col0 = 0; col0 < shape_.cols;) {
                // A wave never reaches into the next strip: the caller may
                // hold one strip at a time.
                bool stopped = false;
                for (loaded_ = 0; loaded_ < slots_ && col0 < shape_.cols; col0 += kTileSide) {
                    tiles_[loaded_] = buffers_[loaded_]->describe(row0, col0, side(shape_.rows, row0),
                                                                  side(shape_.cols, col0));
                    stopped = load(&tiles_[loaded_], user) != 0;
                    if (stopped) break;
                    ++loaded_;
                    if (!reported) step_.report(messages, message_user);
                    reported = true;
                }
                fit_wave();
                if (faulty_) return first_fault(outcome);
                for (int i = 0; i < loaded_; ++i)
                    if (store != nullptr && store(&tiles_[i], user) != 0)
                        return stopped_at(outcome, "store", tiles_[i]);
                if (stopped) return stopped_at(outcome, "load", tiles_[loaded_]);
            }
        return CRIDCALC_ARRAYS_OK;
    }

private:
    bool optimal() const { return cridcalc::fits_optimal(step_.settings); }
    static int tile_side(int64_t size) { return static_cast<int>(size < kTileSide ? size : kTileSide); }
    static int side(int64_t size, int64_t first) { return tile_side(size - first); }

    static int32_t stopped_at(cridcalc_outcome *outcome, const char *callback, const cridcalc_tile &t)
    {
        return refuse(outcome, CRIDCALC_ARRAYS_E_STOPPED, "%s stopped at the tile of row %lld, column %lld", callback,
                      static_cast<long long>(t.row0), static_cast<long long>(t.col0));
    }

    // The first sample with no meaning of the wave's tiles, in the order
    // they were loaded (a worker met one; none of the wave is stored).
    int32_t first_fault(cridcalc_outcome *outcome) const
    {
        for (int i = 0; i < loaded_; ++i) {
            const cridcalc_tile &t = tiles_[i];
            if (check_samples(t.in.time, t.in.err, t.reads, t.rows, t.cols, t.row0, t.col0, workers_, outcome))
                return outcome->status;
        }
        return refuse(outcome, CRIDCALC_ARRAYS_E_INPUT, "a sample with no meaning");
    }

    int jobs_per_tile() const { return (tile_side(shape_.rows) + kJobRows - 1) / kJobRows; }

    void fit_wave()
    {
        next_ = 0;
        run_workers(work, this, workers_);
    }

    // Worker w's share of the wave: the next job not yet taken, until none
    // is left.
    static void work(void *self, int w)
    {
        TileStream &s = *static_cast<TileStream *>(self);
        const int per_tile = s.jobs_per_tile();
        for (int64_t j = s.next_++; j < int64_t{s.loaded_} * per_tile; j = s.next_++) {
            const int tile = static_cast<int>(j / per_tile), r0 = static_cast<int>(j % per_tile) * kJobRows;
            const cridcalc_tile &t = s.tiles_[tile];
            if (r0 >= t.rows) continue;
            const int rows = static_cast<int>(t.rows - r0 < kJobRows ? t.rows - r0 : kJobRows);
            const cridcalc::BlockView v = s.buffers_[tile]->block(r0, rows, static_cast<int>(t.cols));
            if (s.step_.performed && !block_meaningful(v, static_cast<int>(t.reads))) {
                s.faulty_ = true;
                return;
            }
            s.step_.run(v, (*s.scratch_)[w]);
        }
    }

    const cridcalc_shape &shape_;
    const Step &step_;
    std::unique_ptr<TileBuffer> buffers_[kMaxTilesAtOnce];
    cridcalc_tile tiles_[kMaxTilesAtOnce] = {};
    std::unique_ptr<WorkerScratch> scratch_;
    int slots_ = 0, workers_ = 1, loaded_ = 0;
    std::atomic<int64_t> next_{0};
    std::atomic<bool> faulty_{false};
};

// Tiles at once: one with one thread (each tile stored before the next is
// loaded), else a strip's worth within the memory budget.
int tiles_at_once(const cridcalc_shape &shape, int32_t threads)
{
    if (requested_threads(threads) == 1) return 1;
    const int64_t per_strip = (shape.cols + kTileSide - 1) / kTileSide;
    const int64_t rows = shape.rows < kTileSide ? shape.rows : kTileSide, cols = shape.cols < kTileSide ? shape.cols : kTileSide;
    const int64_t fit = kTileBudgetBytes / TileBuffer::bytes(static_cast<int>(rows), static_cast<int>(cols), shape.reads);
    int64_t n = per_strip < kMaxTilesAtOnce ? per_strip : kMaxTilesAtOnce;
    n = fit < n ? fit : n;
    return static_cast<int>(n < 1 ? 1 : n);
}

}  // namespace

int32_t stream_tiles(const cridcalc_shape &shape, const Step &step, cridcalc_tile_fn load, cridcalc_tile_fn store,
                     void *tile_user, int32_t threads, cridcalc_message_fn messages, void *user,
                     cridcalc_outcome *outcome)
{
    std::unique_ptr<TileStream> stream(new (std::nothrow) TileStream(shape, step));
    if (!stream || !stream->allocate(tiles_at_once(shape, threads), threads))
        return refuse(outcome, CRIDCALC_ARRAYS_E_NO_MEMORY, "no memory for a tile of %lld reads and its threads' scratch",
                      static_cast<long long>(shape.reads));
    return stream->run(load, store, tile_user, messages, user, outcome);
}

}  // namespace arrays
