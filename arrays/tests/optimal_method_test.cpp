// The optimal method through the array interface: the same bits for every
// pixel whatever the layout, the thread count, the tiles and the single
// pixel's explanation; the variance planes as extra outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exposure_case.h"

namespace arrays_test {
namespace {

// An exposure with jumps, spikes, flags, substituted pixels and forced
// rejections, of a size that leaves partial batches of lanes.
struct OptimalExposure {
    // Reads, rows and columns in that order. 37 x 301 gives 11137 pixels, an odd number, so
    // batches of 2, 4, 8 or 16 pixels can't divide them evenly, neither by row nor over the whole
    // exposure.
    const cridcalc_shape shape{9, 37, 301};
    ExposurePlan plan;
    cridcalc_settings settings = cridcalc_default_settings();

    // The seed is fixed because the tests compare bits between exposures built separately from
    // this plan. Each build must give the same samples, or the comparisons would fail for reasons
    // that have nothing to do with the method.
    OptimalExposure()
    {
        plan.jump_fraction = 0.05;
        plan.spike_fraction = 0.05;
        plan.flagged_fraction = 0.02;
        plan.trigger_fraction = 0.03;
        plan.zread_switch = 1;
        plan.reject_first = 1;
        plan.threshold = 0.0f;  // the method's default
        plan.seed = 5;
    }
    // Builds the case afresh for each call, so the caller gets arrays of its own and may lay them
    // out or change them without touching another run's input.
    ExposureArrays arrays(Layout layout) const
    {
        return ExposureCase(shape, plan).arrays(layout);
    }
    // Takes the settings that go with the plan and replaces the method alone, so the switches and
    // the threshold still match the samples that arrays() returns.
    cridcalc_settings optimal() const
    {
        cridcalc_settings s = ExposureCase(shape, plan).settings();
        s.method = CRIDCALC_METHOD_OPTIMAL;
        return s;
    }
};

// Holds each variance plane as a cube with a single read, hence the index 0 in every get and set.
// The 0xA5 fill matters to the test of the exact method: an element the library left alone would
// not read as zero there.
struct Variances {
    Strided<float> poisson, rnoise;
    Variances(const cridcalc_shape &s, Layout layout)
        : poisson(1, s.rows, s.cols, layout, 0xA5), rnoise(1, s.rows, s.cols, layout, 0xA5)
    {
    }
    // Starts from the initialiser because the library checks struct_size and refuses a struct that
    // states 0. The views refer to this object's planes, so it must outlive the call that writes
    // them.
    cridcalc_extra_outputs extra()
    {
        cridcalc_extra_outputs e = CRIDCALC_EXTRA_OUTPUTS_INIT;
        e.var_poisson = poisson.view2();
        e.var_rnoise = rnoise.view2();
        return e;
    }
};

// Every output of pixel (r, c) as bits, in one string.
std::string pixel_bits(const ResultArrays &out, const Variances &var, int64_t reads, int64_t r, int64_t c)
{
    // Floats go in as bit patterns, so 0 and -0 differ and a NaN equals a NaN with the same bits.
    // The spaces keep neighbouring numbers apart: 1 and 23 can't read the same as 12 and 3.
    std::string s = std::to_string(bits(out.sci.get(0, r, c))) + " " + std::to_string(bits(out.err.get(0, r, c))) +
                    " " + std::to_string(bits(out.time.get(0, r, c))) + " " + std::to_string(out.dq.get(0, r, c)) +
                    " " + std::to_string(out.samp.get(0, r, c)) + " " +
                    std::to_string(bits(var.poisson.get(0, r, c))) + " " + std::to_string(bits(var.rnoise.get(0, r, c)));
    // The marks have one value per read, so with 9 reads a pixel's string holds 7 + 9 = 16
    // numbers.
    for (int64_t k = 0; k < reads; ++k) s += " " + std::to_string(out.sample_dq.get(k, r, c));
    return s;
}

// Returns the pixels in row-major order whatever the layout, so results from two layouts can be
// compared entry by entry. With 301 columns, pixel (2, 5) is entry 2 * 301 + 5 = 607.
std::vector<std::string> fit_with_extra(const OptimalExposure &x, Layout layout, int32_t threads)
{
    ExposureArrays in = x.arrays(layout);
    ResultArrays out(x.shape, layout);
    Variances var(x.shape, layout);
    const cridcalc_settings settings = x.optimal();
    const cridcalc_inputs inputs = in.inputs();
    const cridcalc_outputs outputs = out.outputs();
    const cridcalc_extra_outputs extra = var.extra();
    cridcalc_outcome outcome;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one.
    EXPECT_EQ(cridcalc_fit_arrays_extra(&x.shape, &inputs, &settings, &outputs, &extra, threads, nullptr, nullptr,
                                        &outcome),
              CRIDCALC_ARRAYS_OK)
        << outcome.text;
    // The plan passes threshold 0, which asks for the default. The outcome reports the number that
    // was really used, here 4.5.
    EXPECT_EQ(outcome.threshold_used, 4.5f);
    std::vector<std::string> pixels;
    for (int64_t r = 0; r < x.shape.rows; ++r)
        for (int64_t c = 0; c < x.shape.cols; ++c) pixels.push_back(pixel_bits(out, var, x.shape.reads, r, c));
    return pixels;
}

// The tiles' planes copied into whole-exposure arrays.
struct TileCopy {
    // Not owned: the three objects live in the test body and must last until the tiled fit
    // returns.
    ExposureArrays *in;
    ResultArrays *out;
    Variances *var;
};

int load_tile(const cridcalc_tile *t, void *user)
{
    copy_tile_in(*t, *static_cast<TileCopy *>(user)->in);
    return 0;
}

// copy_tile_out takes the ordinary results, and the two variance planes are copied here because
// they belong to a separate object.
int store_tile(const cridcalc_tile *t, void *user)
{
    const TileCopy &x = *static_cast<TileCopy *>(user);
    copy_tile_out(*t, *x.out);
    for (int64_t r = 0; r < t->rows; ++r)
        for (int64_t c = 0; c < t->cols; ++c) {
            // Indices within the tile start at 0, and row0 and col0 move them to their place in
            // the exposure: row 3 of a tile with row0 16 would go to row 19.
            x.var->poisson.set(0, t->row0 + r, t->col0 + c, element<float>(t->extra.var_poisson, r, c));
            x.var->rnoise.set(0, t->row0 + r, t->col0 + c, element<float>(t->extra.var_rnoise, r, c));
        }
    return 0;
}

TEST(OptimalMethod, EveryPathGivesEachPixelTheSameBits)
{
    const OptimalExposure x;
    // One thread on the time-ordered layout is the yardstick, and the other layouts, thread counts
    // and the tiles are compared with it.
    const std::vector<std::string> reference = fit_with_extra(x, Layout::time_order, 1);
    for (const Layout layout : {Layout::group_order, Layout::transposed_padded, Layout::mirrored})
        EXPECT_EQ(fit_with_extra(x, layout, 3), reference) << "layout " << static_cast<int>(layout);
    EXPECT_EQ(fit_with_extra(x, Layout::time_order, 0), reference) << "all threads";

    ExposureArrays in = x.arrays(Layout::time_order);
    ResultArrays out(x.shape, Layout::time_order);
    Variances var(x.shape, Layout::time_order);
    TileCopy copy{&in, &out, &var};
    const cridcalc_settings settings = x.optimal();
    cridcalc_outcome outcome;
    // ASSERT, because the rest of the test reads what the tiles stored and would only compare fill
    // bytes after a failed fit.
    ASSERT_EQ(cridcalc_fit_tiles_threaded(&x.shape, &settings, load_tile, store_tile, &copy, 2, nullptr, nullptr,
                                          &outcome),
              CRIDCALC_ARRAYS_OK);
    // The counter i advances with the columns and is not reset at a new row, matching the order in
    // which fit_with_extra pushed its pixels.
    for (int64_t r = 0, i = 0; r < x.shape.rows; ++r)
        for (int64_t c = 0; c < x.shape.cols; ++c, ++i)
            ASSERT_EQ(pixel_bits(out, var, x.shape.reads, r, c), reference[i]) << "tiles, pixel " << r << " " << c;

    // One pixel explained: its results and marks as in the exposure, and
    // roles that say which reads the marks rejected.
    const int64_t n = x.shape.reads;
    // Counts the reads whose role is a spike or a jump. Without it the role checks below could
    // pass by never being reached.
    int explained_marks = 0;
    // The steps of 3 and 7 sample 13 rows and 43 columns, so 559 pixels are explained instead of
    // all 11137.
    for (int64_t r = 0; r < x.shape.rows; r += 3)
        for (int64_t c = 0; c < x.shape.cols; c += 7) {
            // The explaining call takes plain runs of n values without strides, so each pixel's
            // reads are gathered from the arrays first.
            std::vector<float> sci(n), err(n), time(n);
            std::vector<int16_t> dq(n), sample_dq(n);
            std::vector<uint8_t> roles(n);
            for (int64_t k = 0; k < n; ++k) {
                sci[k] = in.sci.get(k, r, c), err[k] = in.err.get(k, r, c), time[k] = in.time.get(k, r, c);
                dq[k] = in.dq.get(k, r, c);
            }
            cridcalc_pixel_result result;
            ASSERT_EQ(cridcalc_explain_pixel(n, sci.data(), err.data(), dq.data(), time.data(), &settings, &result,
                                             sample_dq.data(), roles.data(), &outcome),
                      CRIDCALC_ARRAYS_OK);
            // These results came from the tiled fit, which was just shown to equal the reference,
            // so a match here ties the explanation to the other paths as well.
            EXPECT_EQ(bits(result.sci), bits(out.sci.get(0, r, c)));
            EXPECT_EQ(bits(result.err), bits(out.err.get(0, r, c)));
            EXPECT_EQ(result.samp, out.samp.get(0, r, c));
            for (int64_t k = 0; k < n; ++k) {
                EXPECT_EQ(sample_dq[k], out.sample_dq.get(k, r, c));
                // Keeps only the bits the fit added. If a read came in with 4 and went out with
                // 12, 12 & ~4 leaves 8, so a flag already in the input can't pass for a new mark.
                const int16_t added = sample_dq[k] & ~dq[k];
                // Checked in one direction: a role must have its mark, but a mark without the
                // matching role is not reported.
                if (roles[k] == CRIDCALC_ROLE_SPIKE) {
                    EXPECT_TRUE(added & SPIKE_FLAG);
                }
                if (roles[k] == CRIDCALC_ROLE_JUMP) {
                    EXPECT_TRUE(added & CR_FLAG);
                }
                explained_marks += roles[k] == CRIDCALC_ROLE_SPIKE || roles[k] == CRIDCALC_ROLE_JUMP;
            }
        }
    EXPECT_GT(explained_marks, 0);
}

TEST(OptimalMethod, TheVariancePartsAddUpToSigmaSquaredAndTheExactMethodWritesZeros)
{
    const OptimalExposure x;
    for (const int16_t method : {int16_t(CRIDCALC_METHOD_OPTIMAL), int16_t(CRIDCALC_METHOD_EXACT)}) {
        // New arrays for each method, so the second round starts from the fill again and can't
        // pass on planes left by the first.
        ExposureArrays in = x.arrays(Layout::time_order);
        ResultArrays out(x.shape, Layout::time_order);
        Variances var(x.shape, Layout::time_order);
        cridcalc_settings settings = x.optimal();
        settings.method = method;
        const cridcalc_inputs inputs = in.inputs();
        const cridcalc_outputs outputs = out.outputs();
        const cridcalc_extra_outputs extra = var.extra();
        ASSERT_EQ(cridcalc_fit_arrays_extra(&x.shape, &inputs, &settings, &outputs, &extra, 2, nullptr, nullptr,
                                            nullptr),
                  CRIDCALC_ARRAYS_OK);
        for (int64_t r = 0; r < x.shape.rows; ++r)
            for (int64_t c = 0; c < x.shape.cols; ++c) {
                // Widened to double, so the sum and the square below add almost no rounding to
                // that of the three stored floats.
                const double p = var.poisson.get(0, r, c), n = var.rnoise.get(0, r, c), e = out.err.get(0, r, c);
                if (method == CRIDCALC_METHOD_EXACT) {
                    // Compared as bits, which accepts +0 alone; a comparison by value would also
                    // accept -0.
                    ASSERT_EQ(bits(var.poisson.get(0, r, c)), 0u);
                    ASSERT_EQ(bits(var.rnoise.get(0, r, c)), 0u);
                } else {
                    // These also fail on a NaN, since no comparison with a NaN holds.
                    ASSERT_GE(p, 0.0);
                    ASSERT_GE(n, 0.0);
                    // The tolerance is relative: for e = 2 the parts must add up to 4 within
                    // 0.00004. For e = 0 it is 0, and the sum must be exactly 0.
                    ASSERT_NEAR(p + n, e * e, 1e-5 * e * e) << r << " " << c;
                }
            }
    }
}

TEST(OptimalMethod, ExtraOutputsAreCheckedLikeTheOthers)
{
    const cridcalc_shape shape{4, 6, 8};
    ExposurePlan plan;
    ExposureArrays in = ExposureCase(shape, plan).arrays(Layout::time_order);
    ResultArrays out(shape, Layout::time_order);
    Variances var(shape, Layout::time_order);
    const cridcalc_settings settings = cridcalc_default_settings();
    const cridcalc_inputs inputs = in.inputs();
    const cridcalc_outputs outputs = out.outputs();
    struct Case {
        const char *what;
        cridcalc_extra_outputs extra;
        int32_t status;
    };
    // Each variant starts as a valid struct and is then changed in one respect, so the status can
    // be traced to that change.
    cridcalc_extra_outputs unknown_size = var.extra(), too_small = var.extra(), overlapping = var.extra(),
                           older = var.extra();
    unknown_size.struct_size += 8;
    too_small.struct_size = 0;
    // Copies the view and not the samples, so var_rnoise and out.err now name the same memory.
    overlapping.var_rnoise = outputs.err;
    older.struct_size = offsetof(cridcalc_extra_outputs, var_rnoise);  // a caller that knows var_poisson alone
    // With the shorter size this field lies past the end of the struct the caller states, so the
    // call must succeed whatever it holds.
    older.var_rnoise.data = nullptr;
    const Case cases[] = {{"every plane", var.extra(), CRIDCALC_ARRAYS_OK},
                          {"a size not known", unknown_size, CRIDCALC_ARRAYS_E_LAYOUT},
                          {"no size", too_small, CRIDCALC_ARRAYS_E_LAYOUT},
                          {"var_rnoise over out.err", overlapping, CRIDCALC_ARRAYS_E_OVERLAP},
                          {"an older, shorter struct", older, CRIDCALC_ARRAYS_OK}};
    for (const Case &c : cases) {
        cridcalc_outcome outcome;
        // EXPECT lets the remaining cases run after a mismatch, and the text after it names the
        // case that failed.
        EXPECT_EQ(cridcalc_fit_arrays_extra(&shape, &inputs, &settings, &outputs, &c.extra, 1, nullptr, nullptr,
                                            &outcome),
                  c.status)
            << c.what << ": " << outcome.text;
    }
}

}  // namespace
}  // namespace arrays_test
