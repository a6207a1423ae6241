// What front ends ask the interface about the step. cridcalc_explain_pixel
// and cridcalc_takes_zeroth_read: one pixel's result has the library's bits,
// and every sample's role is the one the fit gave it. The settings' place in
// the info record: its fields and no other byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "exposure_case.h"

namespace arrays_test {
namespace {

// Checks the calls that answer for a single pixel or a plane of dq words, and the copying of
// settings to and from the info record. Pixels are gathered into a Ramp, passed through explain,
// and judged twice: their values against the reference of an ExposureCase, their roles against the
// pixel's own result in expect_roles_agree. Hand-made ramps pin down the exact role of each sample
// through role_letters. The zeroth-read and settings tests work out their expectations themselves,
// from flag bits and field offsets.
struct Explained {
    int32_t status;
    cridcalc_pixel_result result;
    std::vector<int16_t> sample_dq;
    std::vector<uint8_t> roles;
};

// One pixel's samples, indexed by read. The four vectors must have equal length: explain takes the
// count from sci and passes the others as bare pointers.
struct Ramp {
    std::vector<float> sci, err, time;
    std::vector<int16_t> dq;
};

Explained explain(const Ramp &p, const cridcalc_settings &settings)
{
    const size_t n = p.sci.size();
    // Roles start at 0xEE, which is no role, so an entry the call left unwritten shows as '?' in
    // role_letters instead of passing for a real one.
    Explained e{0, {}, std::vector<int16_t>(n), std::vector<uint8_t>(n, 0xEE)};
    e.status = cridcalc_explain_pixel(static_cast<int64_t>(n), p.sci.data(), p.err.data(), p.dq.data(),
                                      p.time.data(), &settings, &e.result, e.sample_dq.data(), e.roles.data(),
                                      nullptr);
    return e;
}

// Gathers one pixel across all reads, in read order, through the accessors, so the result does not
// depend on the layout of the arrays.
Ramp pixel_ramp(const ExposureArrays &a, int64_t r, int64_t c)
{
    Ramp p;
    for (int64_t k = 0; k < a.shape.reads; ++k) {
        p.sci.push_back(a.sci.get(k, r, c));
        p.err.push_back(a.err.get(k, r, c));
        p.time.push_back(a.time.get(k, r, c));
        p.dq.push_back(a.dq.get(k, r, c));
    }
    return p;
}

// What the roles must agree with in the pixel's own result: the fitted
// samples are the ones counted, the fit's rejections are marked in
// sample_dq, and a substituted pixel is the one the zeroth-read test names.
void expect_roles_agree(const Ramp &p, const Explained &e, const cridcalc_settings &settings)
{
    // Needs at least one sample. Substitution is marked on the zeroth read, and the other samples
    // must then be marked as not fitted.
    const bool substituted = e.roles[0] == CRIDCALC_ROLE_SUBSTITUTED;
    // The size test comes first so that dq[1] is not read for a ramp of one sample. The equality
    // works both ways: a substitution without the trigger fails, and so does a trigger that should
    // substitute but did not.
    EXPECT_EQ(substituted, p.dq.size() > 1 && cridcalc_takes_zeroth_read(&settings, p.dq[0], p.dq[1]) == 1);
    int fitted = 0;
    // Starts at 1 because the zeroth read is not counted among the fitted samples: a clean ramp of
    // 12 reads gives 11.
    for (size_t m = 1; m < e.roles.size(); ++m) {
        fitted += e.roles[m] == CRIDCALC_ROLE_FITTED;
        // Checked in one direction, from role to flag. The reverse need not hold, since a flag may
        // have been in the input dq, and that sample then has a flagged role.
        if (e.roles[m] == CRIDCALC_ROLE_SPIKE) {
            EXPECT_TRUE(e.sample_dq[m] & SPIKE_FLAG);
        }
        if (e.roles[m] == CRIDCALC_ROLE_JUMP) {
            EXPECT_TRUE(e.sample_dq[m] & CR_FLAG);
        }
        if (substituted) {
            EXPECT_EQ(e.roles[m], CRIDCALC_ROLE_NOT_FITTED);
        }
    }
    // A substituted pixel reports one sample although none has the fitted role.
    EXPECT_EQ(substituted ? 1 : fitted, e.result.samp);
}

TEST(ExplainPixel, EveryPixelHasTheLibrarysBitsUnderRandomSettings)
{
    // A fixed seed makes each run draw the same settings. The draws are taken in statement order,
    // so one more call to pick changes every trial's settings after it.
    std::mt19937 pick(2024);
    const int16_t units[] = {UNITS_COUNTS, UNITS_RATE, 0};
    const float thresholds[] = {0.0f, 2.0f, 4.0f, 5.5f};
    for (int trial = 0; trial < 12; ++trial) {
        ExposurePlan plan;
        plan.data_units = units[pick() % 3];
        plan.threshold = thresholds[pick() % 4];
        plan.reject_first = static_cast<int16_t>(pick() % 4);
        plan.zread_switch = static_cast<int16_t>(pick() % 2);
        plan.zread_time = 1.25;
        plan.jump_fraction = 0.2;
        plan.spike_fraction = 0.2;
        plan.trigger_fraction = 0.15;
        plan.flagged_fraction = 0.05;
        plan.hostile_fraction = 0.01;
        plan.negative_errors = false;
        plan.seed = 100 + trial;
        // Between 2 and 41 reads. The lower bound matters: zread_switch may be drawn as 1, and a
        // single read is then refused.
        const cridcalc_shape shape{static_cast<int64_t>(2 + pick() % 40), 9, 41};
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(shape.reads) + " reads");
        const ExposureCase c(shape, plan);
        const cridcalc_settings settings = c.settings();
        const ExposureArrays a = c.arrays(Layout::time_order);
        // The one-pixel results are collected into full arrays so that compare can judge them as
        // it would the output of an array call, sample_dq included.
        ResultArrays results(shape, Layout::time_order);
        for (int64_t r = 0; r < shape.rows; ++r)
            for (int64_t col = 0; col < shape.cols; ++col) {
                const Ramp p = pixel_ramp(a, r, col);
                const Explained e = explain(p, settings);
                ASSERT_EQ(e.status, CRIDCALC_ARRAYS_OK);
                results.sci.set(0, r, col, e.result.sci);
                results.err.set(0, r, col, e.result.err);
                results.time.set(0, r, col, e.result.time);
                results.dq.set(0, r, col, e.result.dq);
                results.samp.set(0, r, col, e.result.samp);
                for (int64_t k = 0; k < shape.reads; ++k) results.sample_dq.set(k, r, col, e.sample_dq[k]);
                expect_roles_agree(p, e, settings);
            }
        EXPECT_EQ(c.compare(results), "");
    }
}

// Twelve reads 10 s apart at 20 counts/s, uncertainty 10.
Ramp straight_ramp()
{
    Ramp p;
    for (int m = 0; m < 12; ++m) {
        p.time.push_back(10.0f * m);
        p.sci.push_back(200.0f * m);
        p.err.push_back(10.0f);
        p.dq.push_back(0);
    }
    return p;
}

// Roles one letter a sample: Z zeroth, . fitted, S spike, J jump, R forced,
// F flagged, X flagged as a spike, * substituted, - not fitted.
std::string role_letters(const std::vector<uint8_t> &roles)
{
    // The letters follow the numeric role values except for the first two, which the index
    // expression swaps: role 0 prints '.' and role 1 prints 'Z'. The bound leaves out the string's
    // terminator, so values from 9 up print '?'.
    static const char letters[] = "Z.SJRFX*-";
    std::string text;
    for (uint8_t role : roles) text += role < sizeof letters - 1 ? letters[role == 0 ? 1 : role == 1 ? 0 : role] : '?';
    return text;
}

// Raises every read from first to the end, which makes a lasting jump; a spike is a change to one
// sample. With first 7 and step 1500 on the straight ramp, read 6 stays at 1200 and read 7 goes
// from 1400 to 2900.
void add_from(Ramp &p, int first, float step)
{
    for (size_t m = first; m < p.sci.size(); ++m) p.sci[m] += step;
}

// change is a plain function pointer, so its lambdas cannot capture; whatever a case needs must be
// written in its body. roles holds one letter for each of the twelve reads.
struct RoleCase {
    const char *name;
    void (*change)(Ramp &p, cridcalc_settings &s);
    const char *roles;
};

// Each case starts from the straight ramp and the default settings, so its change is the whole
// difference from the clean case.
const RoleCase kRoleCases[] = {
    {"clean", [](Ramp &, cridcalc_settings &) {}, "Z..........."},
    {"spike on read 4", [](Ramp &p, cridcalc_settings &) { p.sci[4] += 800.0f; }, "Z...S......."},
    // The first fit's line, steepened by the jumps, leaves read 1 a jump too.
    {"a jump at read 7", [](Ramp &p, cridcalc_settings &) { add_from(p, 7, 1500.0f); }, "ZJ.....J...."},
    {"jumps at reads 7 and 10", [](Ramp &p, cridcalc_settings &) { add_from(p, 7, 1500.0f), add_from(p, 10, 1500.0f); },
     "ZJ.....J..J."},
    {"read 2 flagged, a spike on read 4, jumps at reads 7 and 10",
     [](Ramp &p, cridcalc_settings &) {
         // The steps add up: read 7 becomes 2900 and read 10 becomes 2000 + 1500 + 1500 = 5000,
         // while read 4 alone is lifted from 800 to 1600.
         p.dq[2] = 0x0004, p.sci[4] += 800.0f, add_from(p, 7, 1500.0f), add_from(p, 10, 1500.0f);
     },
     "ZJF.S..J..J."},
    {"flagged beforehand, a spike flag, a pass-through bit",
     [](Ramp &p, cridcalc_settings &) { p.dq[2] = 0x0004, p.dq[5] = SPIKE_FLAG, p.dq[3] = 0x0010; }, "Z.F..X......"},
    {"reject first 2, read 1 flagged as well",
     [](Ramp &p, cridcalc_settings &s) { s.reject_first = 2, p.dq[1] = 0x0004; }, "ZFR........."},
    {"a jump's flag stored beforehand stitches, a spike after it is the fit's",
     [](Ramp &p, cridcalc_settings &) { p.dq[6] = CR_FLAG, p.sci[9] -= 900.0f; }, "Z.....F..S.."},
    {"zeroth-read substitution",
     [](Ramp &p, cridcalc_settings &s) { s.zread_switch = 1, p.dq[1] = ZREAD_TRIGGER_FLAG, p.dq[0] = 0x0800; },
     "*-----------"},
    {"trigger without substitution: the zeroth read is flagged",
     [](Ramp &p, cridcalc_settings &s) { s.zread_switch = 1, p.dq[1] = ZREAD_TRIGGER_FLAG, p.dq[0] = 0x0004; },
     "ZF.........."},
    {"single-read mode skips the step", [](Ramp &, cridcalc_settings &s) { s.readout_mode = 1; }, "------------"},
};

TEST(ExplainPixel, RolesOfHandMadeRamps)
{
    for (const RoleCase &c : kRoleCases) {
        SCOPED_TRACE(c.name);
        Ramp p = straight_ramp();
        cridcalc_settings settings = cridcalc_default_settings();
        c.change(p, settings);
        const Explained e = explain(p, settings);
        ASSERT_EQ(e.status, CRIDCALC_ARRAYS_OK);
        EXPECT_EQ(role_letters(e.roles), c.roles);
        // In the single-read case the step is skipped and no fit stands behind the roles, so the
        // agreement rules are left out.
        if (settings.readout_mode == MULTI_SAMPLE_MODE) expect_roles_agree(p, e, settings);
    }
}

TEST(ExplainPixel, RefusesWhatTheArrayCallRefuses)
{
    Ramp p = straight_ramp();
    cridcalc_settings settings = cridcalc_default_settings();
    cridcalc_pixel_result result;
    cridcalc_outcome outcome;
    // The pointers are good here, so the refusal comes from the count of 0.
    EXPECT_EQ(cridcalc_explain_pixel(0, p.sci.data(), p.err.data(), p.dq.data(), p.time.data(), &settings, &result,
                                     nullptr, nullptr, &outcome),
              CRIDCALC_ARRAYS_E_SIZE);
    EXPECT_EQ(cridcalc_explain_pixel(12, p.sci.data(), nullptr, p.dq.data(), p.time.data(), &settings, &result,
                                     nullptr, nullptr, &outcome),
              CRIDCALC_ARRAYS_E_LAYOUT);
    EXPECT_EQ(cridcalc_explain_pixel(12, p.sci.data(), p.err.data(), p.dq.data(), p.time.data(), &settings, nullptr,
                                     nullptr, nullptr, &outcome),
              CRIDCALC_ARRAYS_E_LAYOUT);
    // Set after the calls above, since it stays in force. The same ramp is passed with a count of
    // 1, which leaves no read 1 for the trigger test.
    settings.zread_switch = 1;
    EXPECT_EQ(cridcalc_explain_pixel(1, p.sci.data(), p.err.data(), p.dq.data(), p.time.data(), &settings, &result,
                                     nullptr, nullptr, &outcome),
              CRIDCALC_ARRAYS_E_READS);
    EXPECT_STREQ(outcome.text, "1 read with zread_switch 1: the zeroth-read test needs 2");
}

TEST(ExplainPixel, SampleDqMayBeTheInputDq)
{
    Ramp p = straight_ramp();
    p.sci[4] += 800.0f;
    const cridcalc_settings settings = cridcalc_default_settings();
    // Must run before the call below, which writes its flags over p.dq; afterwards the original
    // input is gone.
    const Explained apart = explain(p, settings);
    cridcalc_pixel_result result;
    ASSERT_EQ(cridcalc_explain_pixel(12, p.sci.data(), p.err.data(), p.dq.data(), p.time.data(), &settings, &result,
                                     p.dq.data(), nullptr, nullptr),
              CRIDCALC_ARRAYS_OK);
    EXPECT_EQ(p.dq, apart.sample_dq);
    EXPECT_EQ(bits(result.sci), bits(apart.result.sci));
}

// Every pair of the words that decide, under the settings that decide,
// through the plane call on mirrored planes and the one-pixel call alike.
TEST(ZerothRead, ThePlaneAndThePixelTestAgree)
{
    const int16_t words[] = {0, ZREAD_TRIGGER_FLAG, PASS_FLAGS, 0x0010, 0x0004, SPIKE_FLAG, CR_FLAG,
                             static_cast<int16_t>(ZREAD_TRIGGER_FLAG | 0x0800), -1};
    const int n = sizeof words / sizeof words[0];
    // Together the planes hold the full product of the 9 words, 81 pairs: row i repeats one
    // zeroth-read word while the trigger word runs along the columns.
    std::vector<int16_t> zeroth(n * n), trigger(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) zeroth[i * n + j] = words[i], trigger[i * n + j] = words[j];
    const struct {
        int16_t mode, zread_switch;
    } cases[] = {{MULTI_SAMPLE_MODE, 1}, {MULTI_SAMPLE_MODE, 0}, {1, 1}};
    for (const auto &k : cases) {
        cridcalc_settings settings = cridcalc_default_settings();
        settings.readout_mode = k.mode, settings.zread_switch = k.zread_switch;
        // Neither 0 nor 1, so a pixel the plane call skipped fails the comparison.
        std::vector<uint8_t> taken(n * n, 0xEE);
        // The size is made signed before it is negated, as an unsigned size would wrap. The views
        // start at the last element and walk backwards: pixel (0, 0) is element 80 and pixel (8,
        // 8) is element 0. taken is mirrored the same way, so taken[i] still belongs to zeroth[i]
        // and trigger[i].
        const ptrdiff_t back = -static_cast<ptrdiff_t>(sizeof(int16_t));
        const cridcalc_array2 z{&zeroth[n * n - 1], {n * back, back}}, t{&trigger[n * n - 1], {n * back, back}};
        const cridcalc_array2 out{&taken[n * n - 1], {-n, -1}};
        ASSERT_EQ(cridcalc_zeroth_read_pixels(&settings, n, n, &z, &t, &out, nullptr), CRIDCALC_ARRAYS_OK);
        int count = 0;
        for (int i = 0; i < n * n; ++i) {
            // The rule restated apart from the library: multi-sample mode, the switch on, the
            // trigger bit set in read 1, and no bit outside PASS_FLAGS in the zeroth read.
            const bool expected = k.mode == MULTI_SAMPLE_MODE && k.zread_switch == 1 &&
                                  (trigger[i] & ZREAD_TRIGGER_FLAG) && (zeroth[i] & ~PASS_FLAGS) == 0;
            EXPECT_EQ(taken[i], expected ? 1 : 0) << i;
            EXPECT_EQ(cridcalc_takes_zeroth_read(&settings, zeroth[i], trigger[i]), expected ? 1 : 0) << i;
            count += expected;
        }
        // Guards against a loop that agrees on nothing but zeros. Three zeroth words qualify (0,
        // PASS_FLAGS and 0x0010), and three words carry the trigger: the flag alone, the flag with
        // 0x0800, and -1, which has every bit set.
        EXPECT_EQ(count, k.mode == MULTI_SAMPLE_MODE && k.zread_switch == 1 ? 3 * 3 : 0);
    }
    std::vector<uint8_t> taken(n * n);
    // The output's 81 bytes lie on the first half of the 162 bytes of zeroth, so writing a result
    // would destroy words still to be read. The call must refuse; passing z for both inputs is no
    // part of that fault.
    const cridcalc_array2 z{zeroth.data(), {n * 2, 2}}, overlapping{zeroth.data(), {n, 1}};
    const cridcalc_settings settings = cridcalc_default_settings();
    EXPECT_EQ(cridcalc_zeroth_read_pixels(&settings, n, n, &z, &z, &overlapping, nullptr), CRIDCALC_ARRAYS_E_OVERLAP);
}

TEST(SettingsOfInfo, TheSettingsFillTheirFieldsOfTheRecordAndNoOtherByte)
{
    cridcalc_settings settings = cridcalc_default_settings();
    settings.data_units = UNITS_RATE, settings.reject_threshold = 5.5f, settings.reject_first = 3;
    settings.zread_switch = 1, settings.zread_time = 2.25;
    // Pre-filled so that a write outside the settings' own fields, padding included, can be seen
    // afterwards.
    std::vector<unsigned char> record(sizeof(ExposureInfo), 0xA5);
    ExposureInfo *info = reinterpret_cast<ExposureInfo *>(record.data());
    cridcalc_settings_to_info(&settings, 17, info);
    EXPECT_EQ(info->sample_count, 17);
    const cridcalc_settings back = cridcalc_settings_of_info(info);
    // Exact equality is right for the floating-point fields: 5.5 and 2.25 have exact binary forms
    // and are copied, not computed.
    EXPECT_TRUE(back.readout_mode == settings.readout_mode && back.data_units == settings.data_units &&
                back.reject_threshold == settings.reject_threshold && back.reject_first == settings.reject_first &&
                back.zread_switch == settings.zread_switch && back.zread_time == settings.zread_time);
    // The 22 bytes the call may write. A settings field newly stored in the record needs an entry
    // here, or its bytes are reported as stray writes.
    const struct {
        size_t offset, size;
    } fields[] = {{offsetof(ExposureInfo, sample_count), 2},  {offsetof(ExposureInfo, readout_mode), 2},
                  {offsetof(ExposureInfo, zread_time), 8},    {offsetof(ExposureInfo, data_units), 2},
                  {offsetof(ExposureInfo, reject_threshold), 4}, {offsetof(ExposureInfo, reject_first), 2},
                  {offsetof(ExposureInfo, zread_switch), 2}};
    std::vector<bool> owned(record.size(), false);
    for (const auto &f : fields)
        for (size_t b = f.offset; b < f.offset + f.size; ++b) owned[b] = true;
    // Owned bytes are passed over because their values were checked by the round trip above.
    for (size_t b = 0; b < record.size(); ++b) {
        if (!owned[b]) {
            EXPECT_EQ(record[b], 0xA5) << "byte " << b;
        }
    }
}

}  // namespace
}  // namespace arrays_test
