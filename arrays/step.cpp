/*
 * Carries out one call of the array interface on blocks of pixels and supplies what its callers
 * need around that. A Step is built once from the caller's settings; its const run() then takes
 * each block with a scratch and picks between zeroing, the optimal method and the exact method.
 * WorkerScratch holds one scratch per worker, and the thread functions turn a request, the
 * environment or the processor affinity into a worker count. The C entries convert settings to and
 * from an ExposureInfo and report an unusable thread variable.
 */
#include "step.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "optimal_fit.h"
#include "report.h"
#include "settings_check.h"
#include "symbol_versions.h"

namespace arrays {
namespace {

void clear_plane(const cridcalc::ResultPlane<float> &plane, int rows, int cols)
{
    // A plane with a null base is passed over, so a block without variance planes needs no test in
    // the callers.
    if (plane.base == nullptr) return;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) *plane.at(r, c) = 0.0f;
}

// The variance parts are the optimal method's: the exact method reports 0.
void clear_variances(const cridcalc::BlockView &v)
{
    clear_plane(v.var_poisson, v.rows, v.cols);
    clear_plane(v.var_rnoise, v.rows, v.cols);
}

void clear_results(const cridcalc::BlockView &v)
{
    for (int r = 0; r < v.rows; ++r)
        for (int c = 0; c < v.cols; ++c) {
            *v.out_sci.at(r, c) = 0.0f;
            *v.out_err.at(r, c) = 0.0f;
            *v.out_time.at(r, c) = 0.0f;
            *v.out_dq.at(r, c) = 0;
            *v.out_samp.at(r, c) = 0;
        }
    clear_variances(v);
}

}  // namespace

cridcalc::Settings core_settings(const cridcalc_settings &given, int64_t reads)
{
    return cridcalc::settings_of(given, static_cast<int>(reads));
}

// The settings are resolved first, whether or not the step runs. For a skipped step the body then
// puts the given threshold back over the resolved one.
Step::Step(const cridcalc_settings &given, int64_t reads)
    : settings(core_settings(given, reads)),
      performed(given.readout_mode == MULTI_SAMPLE_MODE),
      path(cridcalc::best_segment_path())
{
    // A skipped step leaves the threshold as it was given.
    if (!performed) settings.reject_threshold = given.reject_threshold;
}

// The scratch must have been built for the method that fits_optimal() picks here, since the
// optimal branch works in scratch.optimal. Only the exact branch has to zero the variance planes
// afterwards.
void Step::run(const cridcalc::BlockView &v, cridcalc::DriverScratch &scratch) const
{
    if (!performed) {
        clear_results(v);
    } else if (cridcalc::fits_optimal(settings)) {
        cridcalc::visit_optimal(settings, v, scratch.optimal);
    } else {
        cridcalc::visit_row_segments(path, settings, v, scratch);
        clear_variances(v);
    }
}

void Step::report(cridcalc_message_fn messages, void *user) const
{
    if (messages == nullptr) return;
    if (!performed) {
        messages(cridcalc::warning_line(cridcalc::kSkippedText).text, 1, user);
        return;
    }
    const cridcalc::SettingsReport report = cridcalc::settings_report(settings);
    for (int i = 0; i < report.count; ++i) messages(report.line[i], 0, user);
}

// Allocation failure is recorded in ok_ instead of thrown, and the loop stops at the first one,
// leaving the later entries null. Check ok() before using operator[], which dereferences without a
// test. ok_ reads scratch_, so scratch_ must stay declared before it.
WorkerScratch::WorkerScratch(int workers, int64_t reads, bool optimal)
    : scratch_(new (std::nothrow) std::unique_ptr<cridcalc::DriverScratch>[workers]), ok_(scratch_ != nullptr)
{
    for (int w = 0; ok_ && w < workers; ++w) {
        scratch_[w].reset(new (std::nothrow) cridcalc::DriverScratch(static_cast<int>(reads), optimal));
        ok_ = scratch_[w] && scratch_[w]->ok();
    }
}

int requested_threads(int32_t threads) { return threads == 0 ? cridcalc_default_threads() : threads; }

// With 8 threads asked for and 3 pieces the count is 3; with no pieces it is 0.
int worker_count(int32_t threads, int64_t pieces)
{
    const int64_t wanted = requested_threads(threads);
    return static_cast<int>(wanted < pieces ? wanted : pieces);
}

}  // namespace arrays

namespace {

// A thread count from the environment: a positive decimal number, nothing else.
int threads_from_environment()
{
    const char *text = std::getenv("CRIDCALC_NUM_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Trailing characters reject the whole text: "4" gives 4, while "4x" and "0" give 0, which
    // callers take as no choice made.
    if (errno != 0 || *end != '\0' || value < 1 || value > CRIDCALC_MAX_THREADS) return 0;
    return static_cast<int>(value);
}

int usable_cores()
{
    cpu_set_t cores;
    // Pid 0 asks for the calling thread's own affinity mask, so a restricted process counts only
    // its permitted cores. If the call fails, one core is assumed.
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? count : 1;
}

}  // namespace

extern "C" {

CRIDCALC_ENTRY_1_2(cridcalc_settings_to_info)
void cridcalc_settings_to_info_1_2(const cridcalc_settings *settings, int64_t reads, ExposureInfo *info)
{
    if (settings == nullptr || info == nullptr) return;
    info->sample_count = static_cast<int16_t>(reads);
// The record column of settings.def, 1 or 0, selects the macro: 1 copies the field, 0 expands to
// nothing. Other members of info keep their values.
#define CRIDCALC_RECORD_FIELD_1(name) info->name = settings->name;
#define CRIDCALC_RECORD_FIELD_0(name)
#define CRIDCALC_SETTING(name, type, form, fallback, zero, low, high, record, ...) CRIDCALC_RECORD_FIELD_##record(name)
#include "cridcalc/settings.def"
#undef CRIDCALC_RECORD_FIELD_1
#undef CRIDCALC_RECORD_FIELD_0
}

int32_t cridcalc_init_settings_of_info(cridcalc_settings *settings, uint32_t size, const ExposureInfo *info)
{
    if (settings == nullptr || size < CRIDCALC_SETTINGS_SIZE_1_2) return CRIDCALC_ARRAYS_E_SETTING;
    // A null info is not an error: all size bytes, struct_size included, become zero.
    if (info == nullptr) {
        std::memset(settings, 0, size);
        return CRIDCALC_ARRAYS_OK;
    }
    cridcalc_settings of_info = cridcalc::default_settings();
#define CRIDCALC_RECORD_FIELD_1(name) of_info.name = info->name;
#define CRIDCALC_RECORD_FIELD_0(name)
#define CRIDCALC_SETTING(name, type, form, fallback, zero, low, high, record, ...) CRIDCALC_RECORD_FIELD_##record(name)
#include "cridcalc/settings.def"
#undef CRIDCALC_RECORD_FIELD_1
#undef CRIDCALC_RECORD_FIELD_0
    // The smaller size bounds the copy, so a caller's shorter struct is not overrun. struct_size
    // is set afterwards because the copy overwrites it.
    std::memcpy(settings, &of_info, size < sizeof of_info ? size : sizeof of_info);
    settings->struct_size = size;
    return CRIDCALC_ARRAYS_OK;
}

int32_t cridcalc_default_threads(void)
{
    const int chosen = threads_from_environment();
    return chosen > 0 ? chosen : usable_cores();
}

size_t cridcalc_threads_warning(char *text, size_t size)
{
    const char *given = std::getenv("CRIDCALC_NUM_THREADS");
    char none[1];
    // Size 0 is a length query: text is not touched, and snprintf still returns the length needed,
    // without the terminator.
    char *out = size ? text : none;
    const size_t room = size ? size : 1;
    const int needed = given == nullptr || *given == '\0' || threads_from_environment() > 0
                           ? std::snprintf(out, room, "%s", "")
                           : std::snprintf(out, room,
                                           "CRIDCALC_NUM_THREADS is '%.64s', not a whole number from 1 to %d: "
                                           "running on the %d cores this process may use",
                                           given, CRIDCALC_MAX_THREADS, usable_cores());
    return needed < 0 ? 0 : static_cast<size_t>(needed);
}

}  // extern "C"
