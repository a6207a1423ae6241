#include "tile_stream.h"

#include <pthread.h>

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

// The tiles in flight at once with more than one thread: the calling
// thread loads one, and stores it once fitted, while the workers fit the
// other. Each more would hold another tile's memory (about 25 MB at 26
// reads) for little: the loads of a strip's tiles take longer than fitting
// them on all threads.
constexpr int kTilesInFlight = 2;

// A small lock and wake-up around the tiles in flight.
class Guard {
public:
    Guard() = default;
    ~Guard()
    {
        pthread_cond_destroy(&changed_);
        pthread_mutex_destroy(&mutex_);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    void wait() { pthread_cond_wait(&changed_, &mutex_); }
    void wake_all() { pthread_cond_broadcast(&changed_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
};

// Tiles loaded, fitted and stored in raster order through a ring of
// buffers. The calling thread runs every callback; between them, and when
// it has nothing to load or store, it fits as worker 0. The other workers
// fit pieces of kJobRows rows of the tiles in flight, oldest tile first.
class TileStream {
public:
    TileStream(const cridcalc_shape &shape, const Step &step) : shape_(shape), step_(step) {}

    // Room for up to `tiles` tiles at once, as far as memory allows (at
    // least one), and scratch for the workers.
    bool allocate(int tiles, int32_t threads)
    {
        const int rows = tile_side(shape_.rows), cols = tile_side(shape_.cols);
        for (slots_ = 0; slots_ < tiles; ++slots_) {
            slot_[slots_].buffer.reset(new (std::nothrow) TileBuffer(rows, cols, shape_.reads, optimal()));
            if (!slot_[slots_].buffer || !slot_[slots_].buffer->ok()) {
                slot_[slots_].buffer.reset();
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
        Workers helpers(workers_ - 1);
        helpers.start(help, this, 1, workers_ - 1);
        const int32_t status = stream(load, store, user, messages, message_user, outcome);
        guard_.lock();
        closed_ = true;
        guard_.wake_all();
        guard_.unlock();
        helpers.join();
        return status;
    }

private:
    struct Slot {
        std::unique_ptr<TileBuffer> buffer;
        cridcalc_tile tile = {};
        int jobs = 0, taken = 0, done = 0;
        bool faulty = false;  // a piece held a sample with no meaning
    };
    struct Job {
        Slot *slot;
        int r0;
    };

    bool optimal() const { return cridcalc::fits_optimal(step_.settings); }
    static int tile_side(int64_t size) { return static_cast<int>(size < kTileSide ? size : kTileSide); }
    static int side(int64_t size, int64_t first) { return tile_side(size - first); }
    int jobs_per_tile() const { return (tile_side(shape_.rows) + kJobRows - 1) / kJobRows; }

    static int32_t stopped_at(cridcalc_outcome *outcome, const char *callback, const cridcalc_tile &t)
    {
        return refuse(outcome, CRIDCALC_ARRAYS_E_STOPPED, "%s stopped at the tile of row %lld, column %lld", callback,
                      static_cast<long long>(t.row0), static_cast<long long>(t.col0));
    }

    // The calling thread's part: every callback, in raster order. A strip's
    // tiles are all stored before the next strip's first is loaded.
    int32_t stream(cridcalc_tile_fn load, cridcalc_tile_fn store, void *user, cridcalc_message_fn messages,
                   void *message_user, cridcalc_outcome *outcome)
    {
        bool reported = false;
        for (int64_t row0 = 0; row0 < shape_.rows; row0 += kTileSide) {
            for (int64_t col0 = 0; col0 < shape_.cols; col0 += kTileSide) {
                while (in_flight_ == slots_)
                    if (!store_oldest(store, user, outcome)) return outcome->status;
                Slot &slot = slot_[(first_ + in_flight_) % slots_];
                slot.tile = slot.buffer->describe(row0, col0, side(shape_.rows, row0), side(shape_.cols, col0));
                if (load(&slot.tile, user) != 0) {
                    while (in_flight_ > 0)
                        if (!store_oldest(store, user, outcome)) return outcome->status;
                    return stopped_at(outcome, "load", slot.tile);
                }
                if (!reported) step_.report(messages, message_user);
                reported = true;
                publish(slot);
            }
            while (in_flight_ > 0)
                if (!store_oldest(store, user, outcome)) return outcome->status;
        }
        return CRIDCALC_ARRAYS_OK;
    }

    // Makes the loaded tile's pieces available to every worker.
    void publish(Slot &slot)
    {
        guard_.lock();
        slot.jobs = static_cast<int>((slot.tile.rows + kJobRows - 1) / kJobRows);
        slot.taken = slot.done = 0;
        slot.faulty = false;
        ++in_flight_;
        guard_.wake_all();
        guard_.unlock();
    }

    // Fits pieces of the tiles in flight as worker 0 until the oldest is
    // done, then stores it and frees its buffer. False when store stops.
    bool store_oldest(cridcalc_tile_fn store, void *user, cridcalc_outcome *outcome)
    {
        Slot &oldest = slot_[first_];
        guard_.lock();
        while (oldest.done < oldest.jobs) {
            Job job;
            if (take(job)) {
                fit(job, 0);
            } else {
                guard_.wait();
            }
        }
        guard_.unlock();
        // The first such sample of the tile, which is not stored.
        if (oldest.faulty) {
            const cridcalc_tile &t = oldest.tile;
            if (!check_samples(t.in.time, t.in.err, t.reads, t.rows, t.cols, t.row0, t.col0, 1, outcome))
                refuse(outcome, CRIDCALC_ARRAYS_E_INPUT, "a sample with no meaning");
            return false;
        }
        if (store != nullptr && store(&oldest.tile, user) != 0) {
            stopped_at(outcome, "store", oldest.tile);
            return false;
        }
        guard_.lock();
        first_ = (first_ + 1) % slots_;
        --in_flight_;
        guard_.unlock();
        return true;
    }

    // The next piece not yet taken, oldest tile first; called locked.
    bool take(Job &job)
    {
        for (int i = 0; i < in_flight_; ++i) {
            Slot &slot = slot_[(first_ + i) % slots_];
            if (slot.taken < slot.jobs) {
                job = {&slot, slot.taken++ * kJobRows};
                return true;
            }
        }
        return false;
    }

    // Fits the piece unlocked; called locked, returns locked.
    void fit(const Job &job, int worker)
    {
        guard_.unlock();
        const cridcalc_tile &t = job.slot->tile;
        const int rows = static_cast<int>(t.rows - job.r0 < kJobRows ? t.rows - job.r0 : kJobRows);
        const cridcalc::BlockView v = job.slot->buffer->block(job.r0, rows, static_cast<int>(t.cols));
        const bool meaningful = !step_.performed || block_meaningful(v, static_cast<int>(t.reads));
        if (meaningful) step_.run(v, (*scratch_)[worker]);
        guard_.lock();
        job.slot->faulty |= !meaningful;
        if (++job.slot->done == job.slot->jobs) guard_.wake_all();
    }

    // A worker of its own thread: pieces as they come, until the stream closes.
    static void help(void *self, int worker)
    {
        TileStream &s = *static_cast<TileStream *>(self);
        s.guard_.lock();
        while (!s.closed_) {
            Job job;
            if (s.take(job)) {
                s.fit(job, worker);
            } else {
                s.guard_.wait();
            }
        }
        s.guard_.unlock();
    }

    const cridcalc_shape &shape_;
    const Step &step_;
    Slot slot_[kTilesInFlight];
    std::unique_ptr<WorkerScratch> scratch_;
    int slots_ = 0, workers_ = 1;
    Guard guard_;
    // Under guard_: the tiles in flight are slot_[first_] on, in_flight_ of
    // them, oldest first; closed_ ends the helpers.
    int first_ = 0, in_flight_ = 0;
    bool closed_ = false;
};

// Tiles at once: one with one thread (each tile stored before the next is
// loaded), else kTilesInFlight within the memory budget.
int tiles_at_once(const cridcalc_shape &shape, int32_t threads)
{
    if (requested_threads(threads) == 1) return 1;
    const int64_t rows = shape.rows < kTileSide ? shape.rows : kTileSide, cols = shape.cols < kTileSide ? shape.cols : kTileSide;
    const int64_t fit = kTileBudgetBytes / TileBuffer::bytes(static_cast<int>(rows), static_cast<int>(cols), shape.reads);
    const int64_t n = fit < kTilesInFlight ? fit : kTilesInFlight;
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
