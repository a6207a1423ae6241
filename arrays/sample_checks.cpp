#include "sample_checks.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "checks.h"
#include "step.h"
#include "workers.h"

namespace arrays {
namespace {

// Rows that one worker checks at a time.
constexpr int64_t kCheckRows = 16;

struct Planes {
    const cridcalc_array3 &time, &err;
    int64_t reads, rows, cols;
    bool one_time;  // one time column for every pixel

    const float &at(const cridcalc_array3 &a, int64_t k, int64_t r, int64_t c) const
    {
        return *reinterpret_cast<const float *>(static_cast<const char *>(a.data) + k * a.stride[0] +
                                                r * a.stride[1] + c * a.stride[2]);
    }
};

bool time_ok(float t, float before, int64_t k) { return std::isfinite(t) && (k == 0 || t > before); }

// Whether every sample of row r is meaningful: one pass over its reads,
// a column at a time, with no branch on the data.
bool row_ok(const Planes &p, int64_t r)
{
    bool ok = true;
    for (int64_t k = 0; k < p.reads; ++k)
        for (int64_t c = 0; c < p.cols; ++c) {
            ok &= !(p.at(p.err, k, r, c) < 0.0f);
            if (!p.one_time) ok &= time_ok(p.at(p.time, k, r, c), k ? p.at(p.time, k - 1, r, c) : 0.0f, k);
        }
    return ok;
}

// The first sample of pixel (r, c) that has no meaning, as a refusal.
bool pixel_fault(const Planes &p, int64_t r, int64_t c, int64_t row0, int64_t col0, cridcalc_outcome *outcome)
{
    const bool own_time = !p.one_time;
    for (int64_t k = 0; k < p.reads; ++k) {
        const float t = p.at(p.time, k, r, c), before = k ? p.at(p.time, k - 1, r, c) : 0.0f;
        const long long row = row0 + r, col = col0 + c;
        if (own_time && !time_ok(t, before, k)) {
            if (!std::isfinite(t))
                refuse(outcome, CRIDCALC_ARRAYS_E_INPUT, "time of pixel (row %lld, column %lld), read %lld: %g is not finite",
                       row, col, static_cast<long long>(k), static_cast<double>(t));
            else
                refuse(outcome, CRIDCALC_ARRAYS_E_INPUT,
                       "time of pixel (row %lld, column %lld), read %lld: %g is not after read %lld's %g", row, col,
                       static_cast<long long>(k), static_cast<double>(t), static_cast<long long>(k - 1),
                       static_cast<double>(before));
            return true;
        }
        const float e = p.at(p.err, k, r, c);
        if (e < 0.0f) {
            refuse(outcome, CRIDCALC_ARRAYS_E_INPUT,
                   "err of pixel (row %lld, column %lld), read %lld: %g is negative; an uncertainty is 0 or more", row,
                   col, static_cast<long long>(k), static_cast<double>(e));
            return true;
        }
    }
    return false;
}

// The one time column shared by every pixel.
int32_t check_one_time(const Planes &p, cridcalc_outcome *outcome)
{
    for (int64_t k = 0; k < p.reads; ++k) {
        const float t = p.at(p.time, k, 0, 0), before = k ? p.at(p.time, k - 1, 0, 0) : 0.0f;
        if (time_ok(t, before, k)) continue;
        if (!std::isfinite(t))
            return refuse(outcome, CRIDCALC_ARRAYS_E_INPUT, "time of read %lld: %g is not finite",
                          static_cast<long long>(k), static_cast<double>(t));
        return refuse(outcome, CRIDCALC_ARRAYS_E_INPUT, "time of read %lld: %g is not after read %lld's %g",
                      static_cast<long long>(k), static_cast<double>(t), static_cast<long long>(k - 1),
                      static_cast<double>(before));
    }
    return CRIDCALC_ARRAYS_OK;
}

// Workers take chunks of rows; each notes the first row with a fault, and
// the lowest such row is the one refused, whatever the order they ran in.
struct RowCheck {
    const Planes &p;
    std::atomic<int64_t> next{0}, first_bad;

    explicit RowCheck(const Planes &planes) : p(planes), first_bad(planes.rows) {}

    static void work(void *self, int)
    {
        RowCheck &check = *static_cast<RowCheck *>(self);
        for (int64_t r0 = check.next.fetch_add(kCheckRows); r0 < check.first_bad; r0 = check.next.fetch_add(kCheckRows))
            for (int64_t r = r0; r < r0 + kCheckRows && r < check.p.rows; ++r)
                if (!row_ok(check.p, r)) {
                    for (int64_t seen = check.first_bad; r < seen && !check.first_bad.compare_exchange_weak(seen, r);) {
                    }
                    break;
                }
    }
};

// Four columns at a time: a flag per lane, set where a sample has no
// meaning (comparisons with NaN are false, so NaN and infinite times fail
// t - t == 0).
typedef float Floats __attribute__((vector_size(16)));
typedef int32_t Flags __attribute__((vector_size(16)));

Floats load4(const float *p)
{
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Read 0's time need only be finite; every later one after its
// predecessor and no more than the largest float, which makes it finite
// too (comparisons with NaN are false).
bool row_meaningful(const cridcalc::BlockView &v, int reads, int r)
{
    constexpr float kLargest = std::numeric_limits<float>::max();
    Flags bad{};
    bool tail_bad = false;
    const int whole = v.cols / 4 * 4;
    for (int m = 0; m < reads; ++m) {
        const float *err = v.err.at(m, r, 0), *time = v.time.at(m, r, 0);
        const float *before = m > 0 ? v.time.at(m - 1, r, 0) : time;
        if (m == 0) {
            for (int c = 0; c < whole; c += 4) {
                const Floats t = load4(time + c);
                bad |= (load4(err + c) < 0.0f) | ~(t - t == 0.0f);
            }
        } else {
            for (int c = 0; c < whole; c += 4) {
                const Floats t = load4(time + c);
                bad |= (load4(err + c) < 0.0f) | ~((t > load4(before + c)) & (t <= kLargest));
            }
        }
        for (int c = whole; c < v.cols; ++c) tail_bad |= err[c] < 0.0f || !time_ok(time[c], before[c], m);
    }
    return !tail_bad && !(bad[0] | bad[1] | bad[2] | bad[3]);
}

}  // namespace

bool block_meaningful(const cridcalc::BlockView &v, int reads)
{
    for (int r = 0; r < v.rows; ++r)
        if (!row_meaningful(v, reads, r)) return false;
    return true;
}

int32_t check_samples(const cridcalc_array3 &time, const cridcalc_array3 &err, int64_t reads, int64_t rows,
                      int64_t cols, int64_t row0, int64_t col0, int32_t threads, cridcalc_outcome *outcome)
{
    const Planes p{time, err, reads, rows, cols, time.stride[1] == 0 && time.stride[2] == 0};
    if (p.one_time)
        if (int32_t refused = check_one_time(p, outcome)) return refused;
    RowCheck check(p);
    run_workers(RowCheck::work, &check, worker_count(threads, (rows + kCheckRows - 1) / kCheckRows));
    const int64_t r = check.first_bad;
    if (r == rows) return CRIDCALC_ARRAYS_OK;
    for (int64_t c = 0; c < cols; ++c)
        if (pixel_fault(p, r, c, row0, col0, outcome)) break;
    return outcome->status;
}

}  // namespace arrays
