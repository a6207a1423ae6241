// Refused calls: one status and one text each, nothing written, no message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "exposure_case.h"

namespace arrays_test {
namespace {

void count_message(const char *, int, void *user) { ++*static_cast<int *>(user); }

// A valid call on a small exposure, which each case spoils in one way.
struct Call {
    cridcalc_shape shape{4, 3, 5};
    ExposureArrays in{shape, Layout::time_order};
    ResultArrays out{shape, Layout::time_order, 0xA5};
    cridcalc_settings settings = cridcalc_default_settings();
    cridcalc_inputs inputs = in.inputs();
    cridcalc_outputs outputs = out.outputs();
    // The arguments as passed, which a case may set to NULL.
    const cridcalc_shape *shape_arg = &shape;
    const cridcalc_inputs *inputs_arg = &inputs;
    const cridcalc_settings *settings_arg = &settings;
    const cridcalc_outputs *outputs_arg = &outputs;
};

struct RefusalCase {
    const char *name;
    std::function<void(Call &)> spoil;
    int32_t status;
    const char *text;
};

char *shifted(void *data, ptrdiff_t bytes) { return static_cast<char *>(data) + bytes; }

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
         c.outputs.sample_dq = c.inputs.dq;
         c.outputs.sample_dq.stride[0] = -c.outputs.sample_dq.stride[0];
         c.outputs.sample_dq.data = shifted(c.inputs.dq.data, 3 * c.inputs.dq.stride[0]);
     },
     CRIDCALC_ARRAYS_E_OVERLAP, "out.sample_dq overlaps in.dq"},
    {"null shape", [](Call &c) { c.shape_arg = nullptr; }, CRIDCALC_ARRAYS_E_LAYOUT, "the shape argument is NULL"},
    {"null settings", [](Call &c) { c.settings_arg = nullptr; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "the settings argument is NULL"},
    {"null outputs", [](Call &c) { c.outputs_arg = nullptr; }, CRIDCALC_ARRAYS_E_LAYOUT,
     "the outputs argument is NULL"},
};

TEST(Refusals, EachHasItsStatusAndTextAndWritesNothing)
{
    for (const RefusalCase &r : kRefusals) {
        SCOPED_TRACE(r.name);
        Call call;
        r.spoil(call);
        cridcalc_outcome outcome;
        int messages = 0;
        const int32_t status = cridcalc_fit_arrays(call.shape_arg, call.inputs_arg, call.settings_arg,
                                                   call.outputs_arg, count_message, &messages, &outcome);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(outcome.status, r.status);
        EXPECT_STREQ(outcome.text, r.text);
        EXPECT_EQ(messages, 0);
        // Every output buffer still holds its fill, in.dq its zeros.
        for (const auto *bytes : {&call.out.sci.bytes(), &call.out.err.bytes(), &call.out.time.bytes(),
                                  &call.out.dq.bytes(), &call.out.samp.bytes(), &call.out.sample_dq.bytes()})
            EXPECT_EQ(*bytes, std::vector<unsigned char>(bytes->size(), 0xA5));
        EXPECT_EQ(call.in.dq.bytes(), std::vector<unsigned char>(call.in.dq.bytes().size(), 0));
    }
}

TEST(Refusals, EveryStatusHasItsOwnText)
{
    std::vector<std::string> texts;
    for (int32_t s = CRIDCALC_ARRAYS_OK; s <= CRIDCALC_ARRAYS_E_STOPPED; ++s) {
        const std::string text = cridcalc_arrays_strerror(s);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
        texts.push_back(text);
    }
    EXPECT_EQ(std::string(cridcalc_arrays_strerror(99)), "unknown status");
}

}  // namespace
}  // namespace arrays_test
