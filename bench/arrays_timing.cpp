// Times the whole-exposure path: cridcalc_fit_arrays_threaded on one large
// exposure held as arrays (by default 2048 x 2048 pixels, time order,
// contiguous) for 2, 10 and 26 reads on 1, 2, 4, 8 and all threads, beside
// a plain read of the same input arrays on as many threads, each segment
// path the processor has, the optimal method (with its variance planes) on
// the widest kernels, and the library's own time for the same pixels in
// 256 x 256 records. Then the two methods side by side on the simulator's
// ramps, whose noise the optimal method models. Then four exposures of 1024 x 1024 x 10 fitted on four
// threads at once (one thread each) against one after another. Each figure
// is the fastest of several runs, every ratio from figures of this run.
//   arrays_timing [ROWS COLS [RUNS [READS]]]   (READS: that read count alone)
// The samples are one synthetic 256 x 256 exposure (jumps on 2 % of the
// pixels, stored flags on 1 % of the samples) repeated over the whole area.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "block_fit.h"
#include "cridcalc/arrays.h"
#include "cridcalc/cridcalc.h"
#include "exposure_fit.h"
#if CRIDCALC_BENCH_SIMULATOR
#include "simulate.h"
#endif
#include "step.h"
#include "synthetic_exposure.h"

namespace {

// The records of one 256 x 256 exposure, as the generator makes them.
struct Records {
    std::vector<unsigned char> info, stack, out;
    explicit Records(int reads) : info(sizeof(ExposureInfo)), stack(group_stack_size(reads)), out(sizeof(ImageGroup))
    {
        ExposurePlan plan;
        plan.samples = reads;
        plan.threshold = 0.0f;
        plan.jump_fraction = 0.02;
        plan.flagged_fraction = 0.01;
        fill_exposure(plan, *reinterpret_cast<ExposureInfo *>(info.data()), group_stack());
    }
    GroupStack *group_stack() { return reinterpret_cast<GroupStack *>(stack.data()); }
};

struct Arrays {
    int64_t rows, cols, reads;
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
    std::vector<float> out_sci, out_err, out_time;
    std::vector<int16_t> out_dq, out_samp, sample_dq;
    std::vector<float> var_poisson, var_rnoise;

    Arrays(int64_t r, int64_t c, int64_t n)
        : rows(r), cols(c), reads(n), sci(r * c * n), err(r * c * n), time(r * c * n), dq(r * c * n),
          out_sci(r * c), out_err(r * c), out_time(r * c), out_dq(r * c), out_samp(r * c), sample_dq(r * c * n),
          var_poisson(r * c), var_rnoise(r * c)
    {
    }
    size_t at(int64_t k, int64_t row, int64_t col) const { return (k * rows + row) * cols + col; }

    // Every pixel takes the ramp of the pixel of the records at the same
    // place within its tile.
    void fill(Records &records)
    {
        for (int64_t k = 0; k < reads; ++k) {
            const ImageGroup &g = *stack_group(records.group_stack(), static_cast<size_t>(reads - 1 - k));
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t c = 0; c < cols; ++c) {
                    const size_t i = at(k, r, c);
                    sci[i] = g.sci[r % PLANE_ROWS][c % PLANE_COLS];
                    err[i] = g.err[r % PLANE_ROWS][c % PLANE_COLS];
                    time[i] = g.time[r % PLANE_ROWS][c % PLANE_COLS];
                    dq[i] = g.dq[r % PLANE_ROWS][c % PLANE_COLS];
                }
        }
    }

#if CRIDCALC_BENCH_SIMULATOR
    // The same from one of the simulator's exposures.
    void fill(const cli::Exposure &e)
    {
        for (int64_t k = 0; k < reads; ++k) {
            const cli::Read &g = e.reads[k];
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t c = 0; c < cols; ++c) {
                    const size_t i = at(k, r, c);
                    const int pr = static_cast<int>(r % e.rows), pc = static_cast<int>(c % e.cols);
                    sci[i] = g.sci.at(pr, pc);
                    err[i] = g.err.at(pr, pc);
                    time[i] = g.time.at(pr, pc);
                    dq[i] = g.dq.at(pr, pc);
                }
        }
    }

#endif

    cridcalc_shape shape() const { return {reads, rows, cols}; }
    template <typename T>
    cridcalc_array3 array3(const std::vector<T> &v) const
    {
        const ptrdiff_t e = sizeof(T);
        return {const_cast<T *>(v.data()), {rows * cols * e, cols * e, e}};
    }
    template <typename T>
    cridcalc_array2 array2(std::vector<T> &v) const
    {
        const ptrdiff_t e = sizeof(T);
        return {v.data(), {cols * e, e}};
    }
    cridcalc_inputs inputs() const { return {array3(sci), array3(err), array3(dq), array3(time)}; }
    cridcalc_outputs outputs()
    {
        return {array2(out_sci),  array2(out_err),  array2(out_dq),
                array2(out_samp), array2(out_time), array3(sample_dq)};
    }
    arrays::ExtraPlanes variances() { return {array2(var_poisson), array2(var_rnoise)}; }
};

template <typename F>
double fastest_seconds(int runs, F &&work)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Runs work(t) on `threads` threads and waits for all.
template <typename F>
void on_threads(int threads, F work)
{
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back(work, t);
    work(0);
    for (std::thread &t : others) t.join();
}

// Sums the bits of every input sample, the arrays split into `threads`
// contiguous parts: the least a fit has to do with them.
uint64_t plain_read(const Arrays &a, int threads)
{
    std::vector<uint64_t> sums(threads);
    const size_t n = a.sci.size();
    on_threads(threads, [&](int t) {
        const size_t first = n * t / threads, last = n * (t + 1) / threads;
        uint64_t sum = 0;
        const uint32_t *sci = reinterpret_cast<const uint32_t *>(a.sci.data());
        const uint32_t *err = reinterpret_cast<const uint32_t *>(a.err.data());
        const uint32_t *time = reinterpret_cast<const uint32_t *>(a.time.data());
        const uint16_t *dq = reinterpret_cast<const uint16_t *>(a.dq.data());
        for (size_t i = first; i < last; ++i) sum += sci[i] + err[i] + time[i] + dq[i];
        sums[t] = sum;
    });
    uint64_t total = 0;
    for (uint64_t s : sums) total += s;
    return total;
}

// The interface on the given segment path, past its checks (the arrays are
// valid by construction); the optimal method writes its variance planes.
void fit(Arrays &a, const cridcalc::SegmentPath &path, int threads, int16_t method = CRIDCALC_METHOD_EXACT)
{
    cridcalc_settings settings = cridcalc_default_settings();
    settings.method = method;
    arrays::Step step(settings, a.reads);
    step.path = path;
    const cridcalc_shape shape = a.shape();
    const cridcalc_inputs in = a.inputs();
    const cridcalc_outputs out = a.outputs();
    const arrays::ExtraPlanes extra = method == CRIDCALC_METHOD_OPTIMAL ? a.variances() : arrays::ExtraPlanes{};
    cridcalc_outcome outcome;
    if (arrays::fit_exposure(shape, in, out, extra, step, threads, &outcome) != CRIDCALC_ARRAYS_OK) {
        std::fprintf(stderr, "arrays_timing: %s\n", outcome.text);
        std::exit(1);
    }
}

// do_cridcalc once per 256 x 256 tile of the exposure, each call on records
// of its own (output group included), refilled between runs (the refills
// are not timed), so that the records come from memory and the results go
// to memory as the arrays' do.
double library_on_records(const Records &records, int64_t tiles, int runs)
{
    std::vector<std::vector<unsigned char>> stacks(tiles, records.stack), infos(tiles, records.info),
        outs(tiles, records.out);
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        for (int64_t t = 0; t < tiles; ++t) stacks[t] = records.stack, infos[t] = records.info;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t t = 0; t < tiles; ++t) {
            void *argv[3] = {infos[t].data(), stacks[t].data(), outs[t].data()};
            do_cridcalc(3, argv);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void whole_exposure_table(int64_t rows, int64_t cols, int runs, const std::vector<int> &read_counts)
{
    const int all = cridcalc_default_threads();
    std::vector<int> thread_counts;
    for (int t : {1, 2, 4, 8})
        if (t < all) thread_counts.push_back(t);
    thread_counts.push_back(all);
    const cridcalc::SegmentPaths paths = cridcalc::runnable_segment_paths();
    std::printf("%lld x %lld pixels, jumps on 2 %%, fastest of %d runs; times in ms\n\n",
                static_cast<long long>(rows), static_cast<long long>(cols), runs);
    std::printf("| reads | threads |");
    for (int p = paths.count - 1; p >= 0 && p >= paths.count - 2; --p) std::printf(" %d lanes |", paths.path[p].lanes);
    std::printf(" plain read | %d lanes / read | speed-up | optimal | optimal / read | optimal / exact |\n",
                paths.path[paths.count - 1].lanes);
    std::printf("|---|---|");
    for (int p = paths.count - 1; p >= 0 && p >= paths.count - 2; --p) std::printf("---|");
    std::printf("---|---|---|---|---|---|\n");
    for (const int reads : read_counts) {
        Records records(reads);
        Arrays a(rows, cols, reads);
        a.fill(records);
        double one_thread = 0.0;
        uint64_t checksum = 0;
        for (const int threads : thread_counts) {
            std::printf("| %d | %d |", reads, threads);
            double best_path = 0.0;
            for (int p = paths.count - 1; p >= 0 && p >= paths.count - 2; --p) {
                const double t = fastest_seconds(runs, [&] { fit(a, paths.path[p], threads); });
                if (p == paths.count - 1) best_path = t;
                std::printf(" %.1f |", 1e3 * t);
            }
            const double read = fastest_seconds(runs, [&] { checksum += plain_read(a, threads); });
            if (threads == 1) one_thread = best_path;
            const double optimal = fastest_seconds(
                runs, [&] { fit(a, paths.path[paths.count - 1], threads, CRIDCALC_METHOD_OPTIMAL); });
            std::printf(" %.1f | %.2f | %.2f | %.1f | %.2f | %.2f |\n", 1e3 * read, best_path / read,
                        one_thread / best_path, 1e3 * optimal, optimal / read, optimal / best_path);
        }
        const int64_t tiles = ((rows + PLANE_ROWS - 1) / PLANE_ROWS) * ((cols + PLANE_COLS - 1) / PLANE_COLS);
        const double library = library_on_records(records, tiles, runs);
        std::printf("| %d | library on %lld records | %.1f | | | 1 thread / library %.2f | (checksum %llx) | | | |\n",
                    reads, static_cast<long long>(tiles), 1e3 * library, one_thread / library,
                    static_cast<unsigned long long>(checksum & 0xffff));
    }
}

#if CRIDCALC_BENCH_SIMULATOR
// The exact and the optimal method on the simulator's ramps (26 reads 10 s
// apart by default, read noise 20 counts, jumps on 2 % and spikes on 1 % of
// the pixels), on one thread and on all, beside the plain read.
void methods_table(int64_t rows, int64_t cols, int runs, const std::vector<int> &read_counts)
{
    const int all = cridcalc_default_threads();
    const cridcalc::SegmentPath best = cridcalc::best_segment_path();
    std::printf("\nThe two methods on the simulator's ramps, %lld x %lld pixels, fastest of %d runs; times in ms\n\n",
                static_cast<long long>(rows), static_cast<long long>(cols), runs);
    std::printf("| reads | threads | exact | optimal | plain read | optimal / exact | optimal / read |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const int reads : read_counts) {
        cli::Simulation sim;
        sim.reads = reads;
        Arrays a(rows, cols, reads);
        a.fill(cli::simulate(sim).exposure);
        uint64_t checksum = 0;
        for (const int threads : {1, all}) {
            const double exact = fastest_seconds(runs, [&] { fit(a, best, threads); });
            const double optimal = fastest_seconds(runs, [&] { fit(a, best, threads, CRIDCALC_METHOD_OPTIMAL); });
            const double read = fastest_seconds(runs, [&] { checksum += plain_read(a, threads); });
            std::printf("| %d | %d | %.1f | %.1f | %.1f | %.2f | %.2f |\n", reads, threads, 1e3 * exact, 1e3 * optimal,
                        1e3 * read, optimal / exact, optimal / read);
            if (all == 1) break;
        }
        std::printf("| %d | (checksum %llx) | | | | | |\n", reads, static_cast<unsigned long long>(checksum & 0xffff));
    }
}
#else
void methods_table(int64_t, int64_t, int, const std::vector<int> &)
{
    std::printf("\n(The two methods on the simulator's ramps need the file layer's simulator: CRIDCALC_FILES.)\n");
}
#endif

// Four callers at once, one thread each, against one after another.
void concurrent_callers(int runs)
{
    constexpr int kCallers = 4;
    Records records(10);
    std::vector<Arrays> exposures;
    for (int i = 0; i < kCallers; ++i) {
        exposures.emplace_back(1024, 1024, 10);
        exposures.back().fill(records);
    }
    const cridcalc::SegmentPath best = cridcalc::best_segment_path();
    const double serial = fastest_seconds(runs, [&] {
        for (Arrays &a : exposures) fit(a, best, 1);
    });
    const double parallel = fastest_seconds(runs, [&] { on_threads(kCallers, [&](int t) { fit(exposures[t], best, 1); }); });
    std::printf("\n%d exposures of 1024 x 1024 x 10, one thread each: one after another %.1f ms, at once %.1f ms, "
                "ratio %.2f\n",
                kCallers, 1e3 * serial, 1e3 * parallel, parallel / serial);
}

}  // namespace

// libcridcalc prints through its host's IDL_Message; here nowhere.
extern "C" __attribute__((visibility("default"))) void IDL_Message(int, int, ...) {}

int main(int argc, char **argv)
{
    const int64_t rows = argc > 2 ? std::atoll(argv[1]) : 2048;
    const int64_t cols = argc > 2 ? std::atoll(argv[2]) : 2048;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (argc > 4) {
        whole_exposure_table(rows, cols, runs, {std::atoi(argv[4])});
        methods_table(rows, cols, runs, {std::atoi(argv[4])});
        return 0;
    }
    whole_exposure_table(rows, cols, runs, {2, 10, 26});
    methods_table(rows, cols, runs, {6, 26, 51});
    concurrent_callers(runs);
    return 0;
}
