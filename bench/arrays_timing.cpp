// Times cridcalc_fit_arrays on one large exposure held as arrays (by default
// 2048 x 2048 pixels of 26 reads, time order, contiguous) beside a plain
// read of the same input arrays in the same run: the interface's time, and
// its ratio to the time it takes just to bring the samples in. Each figure
// is the fastest of several runs.
//   arrays_timing [ROWS COLS READS [RUNS]]
// The samples are one synthetic 256 x 256 exposure (jumps on 2 % of the
// pixels, stored flags on 1 % of the samples) repeated over the whole area.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "cridcalc/arrays.h"
#include "synthetic_exposure.h"

namespace {

struct Arrays {
    int64_t rows, cols, reads;
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
    Arrays(int64_t r, int64_t c, int64_t n)
        : rows(r), cols(c), reads(n), sci(r * c * n), err(r * c * n), time(r * c * n), dq(r * c * n)
    {
    }
    size_t at(int64_t k, int64_t row, int64_t col) const { return (k * rows + row) * cols + col; }
};

// Every pixel takes the ramp of the pixel of one 256 x 256 exposure at the
// same place within its tile.
void fill(Arrays &a)
{
    ExposurePlan plan;
    plan.samples = static_cast<int>(a.reads);
    plan.threshold = 0.0f;
    plan.jump_fraction = 0.02;
    plan.flagged_fraction = 0.01;
    std::vector<unsigned char> info(sizeof(ExposureInfo)), stack(group_stack_size(plan.samples));
    GroupStack *records = reinterpret_cast<GroupStack *>(stack.data());
    fill_exposure(plan, *reinterpret_cast<ExposureInfo *>(info.data()), records);
    for (int64_t k = 0; k < a.reads; ++k) {
        const ImageGroup &g = *stack_group(records, static_cast<size_t>(a.reads - 1 - k));
        for (int64_t r = 0; r < a.rows; ++r)
            for (int64_t c = 0; c < a.cols; ++c) {
                const size_t i = a.at(k, r, c);
                a.sci[i] = g.sci[r % PLANE_ROWS][c % PLANE_COLS];
                a.err[i] = g.err[r % PLANE_ROWS][c % PLANE_COLS];
                a.time[i] = g.time[r % PLANE_ROWS][c % PLANE_COLS];
                a.dq[i] = g.dq[r % PLANE_ROWS][c % PLANE_COLS];
            }
    }
}

template <typename T>
uint64_t sum_bits(const std::vector<T> &values)
{
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>;
    const Bits *bits = reinterpret_cast<const Bits *>(values.data());
    uint64_t sum = 0;
    for (size_t i = 0; i < values.size(); ++i) sum += bits[i];
    return sum;
}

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

cridcalc_array3 array3(const void *data, const Arrays &a, size_t element)
{
    const ptrdiff_t e = static_cast<ptrdiff_t>(element);
    return {const_cast<void *>(data), {a.rows * a.cols * e, a.cols * e, e}};
}

cridcalc_array2 array2(void *data, const Arrays &a, size_t element)
{
    const ptrdiff_t e = static_cast<ptrdiff_t>(element);
    return {data, {a.cols * e, e}};
}

}  // namespace

int main(int argc, char **argv)
{
    const int64_t rows = argc > 3 ? std::atoll(argv[1]) : 2048;
    const int64_t cols = argc > 3 ? std::atoll(argv[2]) : 2048;
    const int64_t reads = argc > 3 ? std::atoll(argv[3]) : 26;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    Arrays a(rows, cols, reads);
    fill(a);
    std::vector<float> sci(rows * cols), err(rows * cols), time(rows * cols);
    std::vector<int16_t> dq(rows * cols), samp(rows * cols), sample_dq(rows * cols * reads);

    const cridcalc_shape shape{reads, rows, cols};
    const cridcalc_inputs in{array3(a.sci.data(), a, 4), array3(a.err.data(), a, 4), array3(a.dq.data(), a, 2),
                             array3(a.time.data(), a, 4)};
    const cridcalc_outputs out{array2(sci.data(), a, 4),  array2(err.data(), a, 4),  array2(dq.data(), a, 2),
                               array2(samp.data(), a, 2), array2(time.data(), a, 4),
                               array3(sample_dq.data(), a, 2)};
    const cridcalc_settings settings = cridcalc_default_settings();
    cridcalc_outcome outcome{};
    const double fit = fastest_seconds(runs, [&] {
        cridcalc_fit_arrays(&shape, &in, &settings, &out, nullptr, nullptr, &outcome);
    });
    if (outcome.status != CRIDCALC_ARRAYS_OK) {
        std::fprintf(stderr, "arrays_timing: %s\n", outcome.text);
        return 1;
    }
    uint64_t checksum = 0;
    const double read = fastest_seconds(runs, [&] {
        checksum += sum_bits(a.sci) + sum_bits(a.err) + sum_bits(a.dq) + sum_bits(a.time);
    });
    std::printf("%lld x %lld pixels, %lld reads (fastest of %d runs; checksum %llx)\n",
                static_cast<long long>(rows), static_cast<long long>(cols), static_cast<long long>(reads), runs,
                static_cast<unsigned long long>(checksum));
    std::printf("cridcalc_fit_arrays: %.3f s   plain read of the inputs: %.3f s   ratio %.1f\n", fit, read,
                fit / read);
    return 0;
}
