/*
 * Judges settings, shapes and arrays by arithmetic on pointers, sizes and strides alone; no array
 * element is read or written here. Each array is reduced to a Layout, from which its byte extent,
 * alignment, aliasing and overlaps are worked out. The first failed check fills the outcome
 * through refuse and returns its status, which the outer checks hand on unchanged. Order matters:
 * take_settings must run before check_exposure, which reads the settings without a NULL test, and
 * check_exposure before check_arrays, which relies on positive sizes.
 */
#include "checks.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "cridcalc/records.h"
#include "settings_check.h"

namespace arrays {
namespace {

// An array as the checks see it: up to three dimensions of size and stride.
struct Layout {
    const char *name;
    const void *data;
    int dims;
    // Outermost dimension first. Entries from dims on are fillers that no loop reads.
    int64_t size[3];
    // In bytes, and signed: a negative stride walks down from data.
    ptrdiff_t stride[3];
    int64_t element;
};

Layout layout3(const char *name, const cridcalc_array3 &a, const cridcalc_shape &s, int64_t element)
{
    return {name, a.data, 3, {s.reads, s.rows, s.cols}, {a.stride[0], a.stride[1], a.stride[2]}, element};
}

Layout layout2(const char *name, const cridcalc_array2 &a, const cridcalc_shape &s, int64_t element)
{
    return {name, a.data, 2, {s.rows, s.cols, 1}, {a.stride[0], a.stride[1], 0}, element};
}

// The bytes [first, last) that an array's elements touch.
struct Extent {
    // Held in 128 bits so that an address plus size times stride does not wrap. With negative
    // strides first can fall below zero, which check_layout looks for.
    __int128 first, last;
};

// Each dimension's last index moves the range by (size - 1) * stride: a negative reach lowers
// first, any other raises last. For 3 rows of 4 floats at address 1000 with strides 16 and 4, last
// is 1004 + 32 + 12, giving [1000, 1048). With a row stride of -16 the range is [968, 1016). Sizes
// must be at least 1, or the reach would point the wrong way.
Extent extent(const Layout &a)
{
    const __int128 base = static_cast<__int128>(reinterpret_cast<uintptr_t>(a.data));
    Extent e{base, base + a.element};
    for (int d = 0; d < a.dims; ++d) {
        const __int128 reach = static_cast<__int128>(a.size[d] - 1) * a.stride[d];
        (reach < 0 ? e.first : e.last) += reach;
    }
    return e;
}

// The ranges are half-open, so arrays that merely touch, such as [0, 16) and [16, 32), are
// disjoint. Whole ranges are compared: a plane lying in the gaps between another's rows counts as
// overlapping.
bool disjoint(const Extent &a, const Extent &b) { return a.last <= b.first || b.last <= a.first; }

// The strides must agree as well as the pointer, since otherwise one index would name different
// memory in the two arrays. Sizes are not compared; the caller describes both with one shape.
bool same_array(const cridcalc_array3 &a, const cridcalc_array3 &b)
{
    return a.data == b.data && a.stride[0] == b.stride[0] && a.stride[1] == b.stride[1] &&
           a.stride[2] == b.stride[2];
}

// No two indices reach the same element: with the dimensions taken from the
// smallest stride up, each stride steps past everything the smaller ones
// span. Sufficient, not necessary: interleaved layouts are refused too.
bool elements_distinct(const Layout &a)
{
    struct Dim {
        int64_t stride, size;
    } dims[3];
    int n = 0;
    for (int d = 0; d < a.dims; ++d) {
        // A dimension of one index never steps, so its stride, even 0, cannot make elements meet.
        if (a.size[d] == 1) continue;
        Dim dim{a.stride[d] < 0 ? -static_cast<int64_t>(a.stride[d]) : a.stride[d], a.size[d]};
        int at = n++;
        // Insertion sort by stride, smallest first, which the span test below depends on.
        for (; at > 0 && dims[at - 1].stride > dim.stride; --at) dims[at] = dims[at - 1];
        dims[at] = dim;
    }
    // Bytes covered by the dimensions taken so far. For 3 rows of 4 floats with strides 16 and 4,
    // span goes from 4 to 16, and the row stride 16 just passes. A row stride of 12 is refused:
    // row 1, column 0 would lie on row 0, column 3.
    __int128 span = a.element;
    for (int i = 0; i < n; ++i) {
        // This also refuses a stride of 0 in a dimension of several indices, because span starts
        // at the element size.
        if (dims[i].stride < span) return false;
        span += static_cast<__int128>(dims[i].size - 1) * dims[i].stride;
    }
    return true;
}

int32_t check_layout(const Layout &a, cridcalc_outcome *outcome)
{
    if (a.data == nullptr) return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "%s: the data pointer is NULL", a.name);
    bool aligned = reinterpret_cast<uintptr_t>(a.data) % a.element == 0;
    // With the base and each stride a multiple of the element size, every element address is one
    // too. A float plane with a row stride of 4098 fails, as 4098 % 4 is 2.
    for (int d = 0; d < a.dims; ++d) aligned = aligned && a.stride[d] % a.element == 0;
    if (!aligned)
        return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT,
                      "%s: the data pointer or a stride is not a multiple of the element size, %d bytes", a.name,
                      static_cast<int>(a.element));
    const Extent e = extent(a);
    if (e.first < 0 || e.last > static_cast<__int128>(UINTPTR_MAX))
        return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "%s: the strides reach beyond the address space", a.name);
    return CRIDCALC_ARRAYS_OK;
}

}  // namespace

// Returns the status it was given so that a check can refuse in a single return statement. The
// outcome must not be NULL; only its status and text change, and a message too long for the text
// is cut short.
int32_t refuse(cridcalc_outcome *outcome, int32_t status, const char *format, ...)
{
    outcome->status = status;
    va_list args;
    va_start(args, format);
    std::vsnprintf(outcome->text, sizeof outcome->text, format, args);
    va_end(args);
    return status;
}

int32_t take_settings(const cridcalc_settings *given, cridcalc_settings &full, cridcalc_outcome *outcome)
{
    if (given == nullptr) return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the settings argument is NULL");
    // complete_settings is given the outcome's text for its message, so only the status is set
    // here.
    if (!cridcalc::complete_settings(*given, full, outcome->text, sizeof outcome->text))
        return outcome->status = CRIDCALC_ARRAYS_E_SETTING;
    return CRIDCALC_ARRAYS_OK;
}

int32_t check_exposure(const cridcalc_shape *shape, const cridcalc_settings *settings, cridcalc_outcome *outcome)
{
    if (shape == nullptr) return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the shape argument is NULL");
    const cridcalc_shape &s = *shape;
    if (s.reads < 1 || s.rows < 1 || s.cols < 1)
        return refuse(outcome, CRIDCALC_ARRAYS_E_SIZE,
                      "sizes must be positive: %lld reads of %lld rows x %lld columns", static_cast<long long>(s.reads),
                      static_cast<long long>(s.rows), static_cast<long long>(s.cols));
    if (s.reads > CRIDCALC_MAX_READS)
        return refuse(outcome, CRIDCALC_ARRAYS_E_READS, "%lld reads: the records hold at most %d",
                      static_cast<long long>(s.reads), CRIDCALC_MAX_READS);
    // Only receives the products for the overflow test; the value is not used afterwards.
    int64_t samples = 0;
    // Keeps the sample count within 64 bits. For example, 2^32 rows of 2^31 columns make 2^63
    // samples, one more than int64_t holds.
    if (__builtin_mul_overflow(s.rows, s.cols, &samples) || __builtin_mul_overflow(samples, s.reads, &samples))
        return refuse(outcome, CRIDCALC_ARRAYS_E_SIZE, "%lld reads of %lld rows x %lld columns are too many samples",
                      static_cast<long long>(s.reads), static_cast<long long>(s.rows),
                      static_cast<long long>(s.cols));
    // The library's own refusal, made before any tile is loaded.
    if (settings->readout_mode == MULTI_SAMPLE_MODE && settings->zread_switch == 1 && s.reads == 1)
        return refuse(outcome, CRIDCALC_ARRAYS_E_READS, "1 read with zread_switch 1: the zeroth-read test needs 2");
    return CRIDCALC_ARRAYS_OK;
}

int32_t take_extra_outputs(const cridcalc_extra_outputs *given, ExtraPlanes &planes, cridcalc_outcome *outcome)
{
    // Cleared first, so that a NULL argument or a field beyond the caller's struct leaves a plane
    // with NULL data.
    planes = ExtraPlanes{};
    if (given == nullptr) return CRIDCALC_ARRAYS_OK;
    const size_t size = given->struct_size;
    if (size < sizeof given->struct_size || size > sizeof(cridcalc_extra_outputs))
        return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT,
                      "extra outputs: struct_size %u is not known (start from CRIDCALC_EXTRA_OUTPUTS_INIT)",
                      given->struct_size);
    // A field is read only if it ends within the caller's struct_size; the memory after that may
    // not belong to the struct.
    if (size >= offsetof(cridcalc_extra_outputs, var_poisson) + sizeof given->var_poisson)
        planes.var_poisson = given->var_poisson;
    if (size >= offsetof(cridcalc_extra_outputs, var_rnoise) + sizeof given->var_rnoise)
        planes.var_rnoise = given->var_rnoise;
    return CRIDCALC_ARRAYS_OK;
}

int32_t check_arrays(const cridcalc_shape &shape, const cridcalc_inputs *in, const cridcalc_outputs *out,
                     const ExtraPlanes &extra, cridcalc_outcome *outcome)
{
    if (in == nullptr || out == nullptr)
        return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the %s argument is NULL", in ? "outputs" : "inputs");
    // The order counts: inputs[2], in.dq, is picked out by its index below.
    const Layout inputs[] = {layout3("in.sci", in->sci, shape, 4), layout3("in.err", in->err, shape, 4),
                             layout3("in.dq", in->dq, shape, 2), layout3("in.time", in->time, shape, 4)};
    // Six planes that must be present and room for two optional ones. sample_dq has to stay at
    // index 5, where it is looked up below.
    Layout outputs[8] = {layout2("out.sci", out->sci, shape, 4),   layout2("out.err", out->err, shape, 4),
                         layout2("out.dq", out->dq, shape, 2),     layout2("out.samp", out->samp, shape, 2),
                         layout2("out.time", out->time, shape, 4), layout3("out.sample_dq", out->sample_dq, shape, 2)};
    int count = 6;
    // An extra plane without data is left out of the list, as check_layout would refuse its NULL
    // pointer.
    if (extra.var_poisson.data) outputs[count++] = layout2("extra.var_poisson", extra.var_poisson, shape, 4);
    if (extra.var_rnoise.data) outputs[count++] = layout2("extra.var_rnoise", extra.var_rnoise, shape, 4);
    const Layout *const end = outputs + count;
    // Inputs are not tested for distinct elements: they may repeat memory, for instance one time
    // per read spread over all pixels with strides of 0.
    for (const Layout &a : inputs)
        if (int32_t refused = check_layout(a, outcome)) return refused;
    for (const Layout *a = outputs; a != end; ++a) {
        if (int32_t refused = check_layout(*a, outcome)) return refused;
        if (!elements_distinct(*a))
            return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT,
                          "%s: its strides make different elements share memory", a->name);
    }
    const bool dq_in_place = same_array(out->sample_dq, in->dq);
    const Layout &sample_dq = outputs[5];
    for (const Layout *o = outputs; o != end; ++o) {
        for (const Layout &i : inputs) {
            // Only the pair sample_dq and in.dq is excused, and only when they coincide exactly. A
            // sample_dq shifted against in.dq, or another output lying on in.dq, is still refused.
            if (o == &sample_dq && &i == &inputs[2] && dq_in_place) continue;
            if (!disjoint(extent(*o), extent(i)))
                return refuse(outcome, CRIDCALC_ARRAYS_E_OVERLAP, "%s overlaps %s", o->name, i.name);
        }
        // Starting after o compares each pair of outputs once and never an output with itself.
        for (const Layout *other = o + 1; other != end; ++other)
            if (!disjoint(extent(*o), extent(*other)))
                return refuse(outcome, CRIDCALC_ARRAYS_E_OVERLAP, "%s overlaps %s", o->name, other->name);
    }
    return CRIDCALC_ARRAYS_OK;
}

int32_t check_word_planes(int64_t rows, int64_t cols, const cridcalc_array2 *zeroth, const cridcalc_array2 *trigger,
                          const cridcalc_array2 *taken, cridcalc_outcome *outcome)
{
    if (zeroth == nullptr || trigger == nullptr || taken == nullptr)
        return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "a plane argument is NULL");
    if (rows < 1 || cols < 1)
        return refuse(outcome, CRIDCALC_ARRAYS_E_SIZE, "sizes must be positive: %lld rows x %lld columns",
                      static_cast<long long>(rows), static_cast<long long>(cols));
    // The read count is a filler: layout2 takes only the rows and columns.
    const cridcalc_shape shape{1, rows, cols};
    const Layout inputs[] = {layout2("zeroth_dq", *zeroth, shape, 2), layout2("trigger_dq", *trigger, shape, 2)};
    const Layout output = layout2("taken", *taken, shape, 1);
    for (const Layout &a : inputs)
        if (int32_t refused = check_layout(a, outcome)) return refused;
    if (int32_t refused = check_layout(output, outcome)) return refused;
    if (!elements_distinct(output))
        return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "taken: its strides make different elements share memory");
    // The two inputs are not compared with each other, so the same plane may serve as both.
    for (const Layout &a : inputs)
        if (!disjoint(extent(output), extent(a)))
            return refuse(outcome, CRIDCALC_ARRAYS_E_OVERLAP, "taken overlaps %s", a.name);
    return CRIDCALC_ARRAYS_OK;
}

// Tests neither overlaps nor repeated elements. The time and dq planes of out are not looked at,
// so they may be NULL here.
int32_t check_results(const cridcalc_shape *shape, const cridcalc_settings *settings, const cridcalc_outputs *out,
                      cridcalc_outcome *outcome)
{
    if (int32_t refused = check_exposure(shape, settings, outcome)) return refused;
    if (out == nullptr) return refuse(outcome, CRIDCALC_ARRAYS_E_LAYOUT, "the results argument is NULL");
    const Layout planes[] = {layout2("sci", out->sci, *shape, 4),   layout2("err", out->err, *shape, 4),
                             layout2("samp", out->samp, *shape, 2), layout3("sample_dq", out->sample_dq, *shape, 2)};
    for (const Layout &a : planes)
        if (int32_t refused = check_layout(a, outcome)) return refused;
    return CRIDCALC_ARRAYS_OK;
}

}  // namespace arrays
