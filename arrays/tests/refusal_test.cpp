// Refused calls: one status and one text each, nothing written, no message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exposure_case.h"

namespace arrays_test {
namespace {

// Ignores the message itself and adds one to the int behind user, so the caller must pass the
// address of an int that outlives the call.
void count_message(const char *, int, void *user) { ++*static_cast<int *>(user); }

// A valid call on a small exposure, which each case spoils in one way.
struct Call {
    // The order of the members matters, as C++ initialises them in the order of declaration: the
    // arrays are sized from shape, and the views below are taken from the arrays. Moving shape
    // below them would size them from a value not yet set.
    cridcalc_shape shape{4, 3, 5};
    ExposureArrays in{shape, Layout::time_order};
    // Filled with 0xA5 so that a write by a refused call shows up as a changed byte.
    ResultArrays out{shape, Layout::time_order, 0xA5};
    cridcalc_settings settings = cridcalc_default_settings();
    // The views are separate from the buffers: a case can change a pointer or a stride here while
    // the arrays keep their real layout for the check afterwards.
    cridcalc_inputs inputs = in.inputs();
    cridcalc_outputs outputs = out.outputs();
    // The arguments as passed, which a case may set to NULL.
    const cridcalc_shape *shape_arg = &shape;
    // Like shape_arg, this points into the object itself. A copied Call would still point at the
    // members of the one it was copied from, so the cases receive it by reference.
    const cridcalc_inputs *inputs_arg = &inputs;
    const cridcalc_settings *settings_arg = &settings;
    const cridcalc_outputs *outputs_arg = &outputs;
};

// One refusal: spoil makes a valid call wrong, and the status is expected both as the return value
// and in the outcome.
struct RefusalCase {
    const char *name;
    std::function<void(Call &)> spoil;
    int32_t status;
    // The whole text, compared exactly. NULL leaves the text unchecked, as for the struct size
    // whose message would depend on sizeof.
    const char *text;
};

// Loads each tile from whole-exposure arrays.
struct TileSource {
    const ExposureArrays *from;
    // Static, so that it can be passed as a plain callback; the object arrives through user and is
    // only read. The tile's planes may have strides of their own, so each sample is placed by
    // address instead of copying whole rows.
    static int load(const cridcalc_tile *t, void *user)
    {
        const ExposureArrays &a = *static_cast<const TileSource *>(user)->from;
        for (int64_t k = 0; k < t->reads; ++k)
            for (int64_t r = 0; r < t->rows; ++r)
                for (int64_t c = 0; c < t->cols; ++c) {
                    // Strides count bytes, hence the char pointer. With strides of 240, 40 and 4
                    // bytes, read 1, row 2, column 3 would lie 240 + 80 + 12 = 332 bytes from the
                    // start.
                    const auto at = [&](const cridcalc_array3 &x) {
                        return static_cast<char *>(x.data) + k * x.stride[0] + r * x.stride[1] + c * x.stride[2];
                    };
                    // The source is indexed by place in the exposure, the tile by place within
                    // itself, so only the source's indices are moved by row0 and col0.
                    const int64_t R = t->row0 + r, C = t->col0 + c;
                    *reinterpret_cast<float *>(at(t->in.sci)) = a.sci.get(k, R, C);
                    *reinterpret_cast<float *>(at(t->in.err)) = a.err.get(k, R, C);
                    *reinterpret_cast<float *>(at(t->in.time)) = a.time.get(k, R, C);
                    *reinterpret_cast<int16_t *>(at(t->in.dq)) = a.dq.get(k, R, C);
                }
        return 0;
    }
};

// Moves a pointer by bytes and not by elements, which is what lets a case misalign a float pointer
// by 2.
char *shifted(void *data, ptrdiff_t bytes) { return static_cast<char *>(data) + bytes; }

// The numbers sit just past a limit. 4 reads of 2^31 x 2^31 pixels make 2^64 samples, more than a
// signed 64-bit count holds. 32768 is one above the largest 16-bit read count. A row stride of 4
// bytes is too short for 5 marks of 2 bytes, so row 1 would start inside row 0's 10 bytes.
const RefusalCase kRefusals[] = {
    {"no rows", [](Call &c) { c.shape.rows = 0; }, CRIDCALC_ARRAYS_E_SIZE,
     "sizes must be positive: 4 reads of 0 rows x 5 columns"},
    {"negative columns", [](Call &c) { c.shape.cols = -2; }, CRIDCALC_ARRAYS_E_SIZE,
     "sizes must be positive: 4 reads of 3 rows x -2 columns"},
    {"more samples than a 64-bit count", [](Call &c) { c.shape.rows = c.shape.cols = INT64_C(1) << 31; },
     CRIDCALC_ARRAYS_E_SIZE, "4 reads of 2147483648 rows x 2147483648 columns are too many samples"},
    {"samples beyond any 128-bit product", [](Call &c) { c.shape.rows = c.shape.cols = INT64_MAX; },
     CRIDCALC_ARRAYS_E_SIZE,
     "4 reads of 9223372036854775807 rows x 9223372036854775807 columns are too many samples"},
    {"more reads than the records hold", [](Call &c) { c.shape.reads = 32768; }, CRIDCALC_ARRAYS_E_READS,
     "32768 reads: the records hold at most 32767"},
    {"one read with the zeroth-read switch",
     [](Call &c) {
         // Two fields change because the rule joins them: the text names both the read count and
         // the switch.
         c.shape.reads = 1;
         c.settings.zread_switch = 1;
     },
     CRIDCALC_ARRAYS_E_READS, "1 read with zread_switch 1: the zeroth-read test needs 2"},
    {"null input", [](Call &c) { c.inputs.time.data = nullptr; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "in.time: the data pointer is NULL"},
    {"misaligned input", [](Call &c) { c.inputs.sci.data = shifted(c.inputs.sci.data, 2); },
     CRIDCALC_ARRAYS_E_LAYOUT, "in.sci: the data pointer or a stride is not a multiple of the element size, 4 bytes"},
    {"stride not a multiple of the element", [](Call &c) { c.outputs.dq.stride[0] = 11; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "out.dq: the data pointer or a stride is not a multiple of the element size, 2 bytes"},
    {"strides beyond the address space", [](Call &c) { c.inputs.err.stride[0] = -PTRDIFF_MAX + 3; },
     CRIDCALC_ARRAYS_E_LAYOUT, "in.err: the strides reach beyond the address space"},
    {"output with a zero stride", [](Call &c) { c.outputs.samp.stride[1] = 0; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "out.samp: its strides make different elements share memory"},
    {"output rows that overlap", [](Call &c) { c.outputs.sample_dq.stride[1] = 4; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "out.sample_dq: its strides make different elements share memory"},
    {"output over an input", [](Call &c) { c.outputs.err.data = c.inputs.err.data; }, CRIDCALC_ARRAYS_E_OVERLAP,
     "out.err overlaps in.err"},
    {"two outputs on one buffer", [](Call &c) { c.outputs.time = c.outputs.sci; }, CRIDCALC_ARRAYS_E_OVERLAP,
     "out.sci overlaps out.time"},
    {"sample_dq over in.dq with other strides",
     [](Call &c) {
         // Starts from in.dq's own view, then turns it round in time, so that both cover exactly
         // the same bytes but pair different reads.
         c.outputs.sample_dq = c.inputs.dq;
         c.outputs.sample_dq.stride[0] = -c.outputs.sample_dq.stride[0];
         // The start moves to the last read, 3 strides on, to go with the negated stride. Output
         // read 0 then lies on input read 3, and read 3 on read 0; without the move the view would
         // run off the front of the buffer.
         c.outputs.sample_dq.data = shifted(c.inputs.dq.data, 3 * c.inputs.dq.stride[0]);
     },
     CRIDCALC_ARRAYS_E_OVERLAP, "out.sample_dq overlaps in.dq"},
    {"null shape", [](Call &c) { c.shape_arg = nullptr; }, CRIDCALC_ARRAYS_E_LAYOUT, "the shape argument is NULL"},
    {"null settings", [](Call &c) { c.settings_arg = nullptr; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "the settings argument is NULL"},
    {"null outputs", [](Call &c) { c.outputs_arg = nullptr; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "the outputs argument is NULL"},
    {"negative threshold", [](Call &c) { c.settings.reject_threshold = -1.0f; }, CRIDCALC_ARRAYS_E_SETTING,
     "reject_threshold -1 is not allowed: it must be 0 (for the default) or a number from 1.17549e-38 to "
     "3.40282e+38"},
    {"NaN threshold", [](Call &c) { c.settings.reject_threshold = NAN; }, CRIDCALC_ARRAYS_E_SETTING,
     "reject_threshold nan is not allowed: it must be 0 (for the default) or a number from 1.17549e-38 to "
     "3.40282e+38"},
    {"infinite threshold", [](Call &c) { c.settings.reject_threshold = INFINITY; }, CRIDCALC_ARRAYS_E_SETTING,
     "reject_threshold inf is not allowed: it must be 0 (for the default) or a number from 1.17549e-38 to "
     "3.40282e+38"},
    {"subnormal threshold", [](Call &c) { c.settings.reject_threshold = std::ldexp(1.0f, -130); }, CRIDCALC_ARRAYS_E_SETTING,
     "reject_threshold 7.34684e-40 is not allowed: it must be 0 (for the default) or a number from 1.17549e-38 to "
     "3.40282e+38"},
    {"negative reject_first", [](Call &c) { c.settings.reject_first = -1; }, CRIDCALC_ARRAYS_E_SETTING,
     "reject_first -1 is not allowed: it must be a whole number from 0 to 32767"},
    {"zread_switch 2", [](Call &c) { c.settings.zread_switch = 2; }, CRIDCALC_ARRAYS_E_SETTING,
     "zread_switch 2 is not allowed: it must be a whole number from 0 to 1"},
    {"infinite zread_time", [](Call &c) { c.settings.zread_time = -INFINITY; }, CRIDCALC_ARRAYS_E_SETTING,
     "zread_time -inf is not allowed: it must be a number from -3.40282e+38 to 3.40282e+38"},
    {"struct_size 0", [](Call &c) { c.settings.struct_size = 0; }, CRIDCALC_ARRAYS_E_SETTING,
     "struct_size 0 is below 24, the smallest cridcalc_settings (start from cridcalc_default_settings())"},
    {"struct_size of a longer struct than the library's",
     [](Call &c) { c.settings.struct_size = sizeof(cridcalc_settings) + 8; }, CRIDCALC_ARRAYS_E_SETTING, nullptr},
};

// Runs the table through the plain array call. Besides the status and text it checks that refusing
// has no side effects: no message and no changed output byte.
TEST(Refusals, EachHasItsStatusAndTextAndWritesNothing)
{
    for (const RefusalCase &r : kRefusals) {
        SCOPED_TRACE(r.name);
        // Built anew for each case, so that one case's damage can't cause the next one's refusal.
        Call call;
        // The buffers were already allocated for 4 x 3 x 5 samples, so a case with billions of
        // rows changes only the numbers passed and needs no memory. It also means that the call
        // must refuse before it touches a sample.
        r.spoil(call);
        cridcalc_outcome outcome;
        int messages = 0;
        // Passes the argument pointers and not the members' addresses, or the cases with a NULL
        // argument would have no effect.
        const int32_t status = cridcalc_fit_arrays(call.shape_arg, call.inputs_arg, call.settings_arg,
                                                   call.outputs_arg, count_message, &messages, &outcome);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(outcome.status, r.status);
        if (r.text) {
            EXPECT_STREQ(outcome.text, r.text);
        }
        EXPECT_EQ(messages, 0);
        // Every output buffer still holds its fill, in.dq its zeros.
        for (const auto *bytes : {&call.out.sci.bytes(), &call.out.err.bytes(), &call.out.time.bytes(),
                                  &call.out.dq.bytes(), &call.out.samp.bytes(), &call.out.sample_dq.bytes()})
            EXPECT_EQ(*bytes, std::vector<unsigned char>(bytes->size(), 0xA5));
        // One case lays sample_dq over in.dq, where a stray write would land in the input and
        // leave the output buffers' fill intact.
        EXPECT_EQ(call.in.dq.bytes(), std::vector<unsigned char>(call.in.dq.bytes().size(), 0));
    }
}

// A setting given as a front end holds it, wider than its field: refused
// with the library's text, the settings unchanged, where the field's type
// would not hold it as given.
TEST(Refusals, SettingsGivenAsNumbersAreSetOrRefusedByTheTable)
{
    const struct {
        const char *name;
        // A double, so that values the fields can't hold reach the library as given. As a float,
        // 1e-50 would become 0 and quietly ask for the default; as a 16-bit integer, 2.5 would
        // lose its fraction and 40000 would typically wrap to -25536.
        double value;
        int32_t status;
        const char *text;
    } cases[] = {
        {"reject_threshold", 3.5, CRIDCALC_ARRAYS_OK, ""},
        {"reject_threshold", 0.0, CRIDCALC_ARRAYS_OK, ""},
        {"reject_threshold", 1e-50, CRIDCALC_ARRAYS_E_SETTING,
         "reject_threshold 1e-50 is not allowed: it must be 0 (for the default) or a number from 1.17549e-38 to "
         "3.40282e+38"},
        {"reject_threshold", 3.5e38, CRIDCALC_ARRAYS_E_SETTING,
         "reject_threshold 3.5e+38 is not allowed: it must be 0 (for the default) or a number from 1.17549e-38 to "
         "3.40282e+38"},
        {"reject_first", 2.5, CRIDCALC_ARRAYS_E_SETTING,
         "reject_first 2.5 is not allowed: it must be a whole number from 0 to 32767"},
        {"reject_first", 40000, CRIDCALC_ARRAYS_E_SETTING,
         "reject_first 40000 is not allowed: it must be a whole number from 0 to 32767"},
        {"zread_time", 1e300, CRIDCALC_ARRAYS_E_SETTING,
         "zread_time 1e+300 is not allowed: it must be a number from -3.40282e+38 to 3.40282e+38"},
        {"data_units", 7, CRIDCALC_ARRAYS_OK, ""},
        {"threshold", 3.0, CRIDCALC_ARRAYS_E_SETTING, "no setting is called threshold"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        cridcalc_settings s = cridcalc_default_settings();
        // Taken before the call, as the state that a refused setting must leave behind.
        const cridcalc_settings before = s;
        cridcalc_outcome outcome;
        EXPECT_EQ(cridcalc_set_setting(&s, c.name, c.value, &outcome), c.status);
        // The text is checked on success too, where it must be empty.
        EXPECT_STREQ(outcome.text, c.text);
        if (c.status != CRIDCALC_ARRAYS_OK) {
            // Comparing the bytes of the whole struct catches a change to any field, not just the
            // one named in the case.
            EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
        }
        // Holds for both outcomes: an accepted value must pass the full check, and after a refusal
        // the defaults are still there and pass as well.
        EXPECT_EQ(cridcalc_check_settings(&s, nullptr), CRIDCALC_ARRAYS_OK);
    }
    cridcalc_settings s = cridcalc_default_settings();
    // The table checks statuses and texts only, so these calls make sure that an accepted value
    // ends up in its field. 2.5 is exact in a float, so it can be compared without a tolerance.
    ASSERT_EQ(cridcalc_set_setting(&s, "reject_threshold", 2.5, nullptr), CRIDCALC_ARRAYS_OK);
    ASSERT_EQ(cridcalc_set_setting(&s, "zread_switch", 1, nullptr), CRIDCALC_ARRAYS_OK);
    EXPECT_EQ(s.reject_threshold, 2.5f);
    EXPECT_EQ(s.zread_switch, 1);
}

// Samples with no meaning: refused with the first one, in row-major order,
// whatever the thread count, in the arrays and in tiles alike (there named
// by its place in the exposure).
TEST(Refusals, SamplesWithNoMeaningAreRefusedNamingTheFirst)
{
    // 300 rows with the faults in row 270 or later, so that many valid pixels come before the one
    // that must be named.
    const cridcalc_shape shape{4, 300, 20};
    const struct {
        const char *name;
        std::function<void(ExposureArrays &)> spoil;
        const char *text;
    } cases[] = {
        {"NaN time", [](ExposureArrays &a) { a.time.set(2, 280, 7, NAN); },
         "time of pixel (row 280, column 7), read 2: nan is not finite"},
        {"time not increasing",
         [](ExposureArrays &a) {
             // Two faults, with the later pixel spoiled first. In row-major order (270, 4) is
             // pixel 5404 and (290, 1) is pixel 5801, so the first must be named even if another
             // thread meets the second one sooner. Read 3's time of 2 falls below read 2's 3, and
             // read 1's time of 0 below read 0's 1.
             a.time.set(3, 290, 1, 2.0f);
             a.time.set(1, 270, 4, 0.0f);
         },
         "time of pixel (row 270, column 4), read 1: 0 is not after read 0's 1"},
        {"negative err", [](ExposureArrays &a) { a.err.set(0, 299, 19, -0.5f); },
         "err of pixel (row 299, column 19), read 0: -0.5 is negative; an uncertainty is 0 or more"},
    };
    for (const auto &c : cases)
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            ExposureArrays in(shape, Layout::time_order);
            // Gives each pixel the increasing times 1, 2, 3 and 4, so that the fault put in
            // afterwards is the only one.
            for (int k = 0; k < 4; ++k)
                for (int r = 0; r < shape.rows; ++r)
                    for (int col = 0; col < shape.cols; ++col) in.time.set(k, r, col, 1.0f + k);
            // Must come after the times are filled in, which would otherwise overwrite a spoiled
            // time.
            c.spoil(in);
            ResultArrays out(shape, Layout::time_order);
            const cridcalc_inputs inputs = in.inputs();
            const cridcalc_outputs outputs = out.outputs();
            const cridcalc_settings settings = cridcalc_default_settings();
            cridcalc_outcome outcome;
            // The arrays go first, then the same samples as tiles; both must give the same status
            // and the same text.
            EXPECT_EQ(cridcalc_fit_arrays_threaded(&shape, &inputs, &settings, &outputs, threads, nullptr, nullptr,
                                                   &outcome),
                      CRIDCALC_ARRAYS_E_INPUT);
            EXPECT_STREQ(outcome.text, c.text);
            const TileSource source{&in};
            // No store callback is given, and the expected status shows that this is not itself a
            // reason to refuse. The const_cast is needed because user is a plain void pointer;
            // load turns it back into a const one and doesn't write through it.
            EXPECT_EQ(cridcalc_fit_tiles_threaded(&shape, &settings, TileSource::load, nullptr,
                                                  const_cast<TileSource *>(&source), threads, nullptr, nullptr, &outcome),
                      CRIDCALC_ARRAYS_E_INPUT);
            EXPECT_STREQ(outcome.text, c.text);
        }
}

TEST(Refusals, EveryStatusHasItsOwnText)
{
    std::vector<std::string> texts;
    // Relies on the statuses being consecutive, with CRIDCALC_ARRAYS_E_INPUT the last. A status
    // added after it is not covered until this bound moves.
    for (int32_t s = CRIDCALC_ARRAYS_OK; s <= CRIDCALC_ARRAYS_E_INPUT; ++s) {
        // Copied into a string, so that texts are compared by their characters and not by their
        // addresses.
        const std::string text = cridcalc_arrays_strerror(s);
        // Counted before the text is added, so the expected number is 0; added first, each text
        // would find itself. A duplicate is reported at the second status that uses it.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
        texts.push_back(text);
    }
    // A number outside the range must still give a readable text and not a null pointer, from
    // which a string can't be built.
    EXPECT_EQ(std::string(cridcalc_arrays_strerror(99)), "unknown status");
}

}  // namespace
}  // namespace arrays_test
