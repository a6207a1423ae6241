#include "exposure.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "cridcalc/cridcalc.h"

namespace cli {
namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

template <typename T>
std::unique_ptr<T, FreeDeleter> zeroed_record(size_t bytes)
{
    void *p = std::calloc(1, bytes);
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<T, FreeDeleter>(static_cast<T *>(p));
}

template <typename T>
void copy_in(const Plane<T> &plane, T (&dst)[PLANE_ROWS][PLANE_COLS])
{
    for (int r = 0; r < plane.rows; ++r)
        for (int c = 0; c < plane.cols; ++c) dst[r][c] = plane.at(r, c);
}

template <typename T>
Plane<T> copy_out(const T (&src)[PLANE_ROWS][PLANE_COLS], int rows, int cols)
{
    Plane<T> plane(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) plane.at(r, c) = src[r][c];
    return plane;
}

void fill_info(const Exposure &exposure, ExposureInfo &info)
{
    const Settings &s = exposure.settings;
    info.sample_count = static_cast<int16_t>(exposure.reads.size());
    info.readout_mode = readout_code(s.readout);
    info.data_units = units_code(s.units);
    info.reject_threshold = s.threshold;
    info.reject_first = static_cast<int16_t>(s.reject_first);
    info.zread_switch = s.zread_switch ? 1 : 0;
    info.zread_time = s.zread_time;
    // The multi-sample path leaves this alone; only a skipped step clears it.
    info.step_performed = 1;
}

void fill_group(const Read &read, ImageGroup &group)
{
    copy_in(read.sci, group.sci);
    copy_in(read.err, group.err);
    copy_in(read.dq, group.dq);
    copy_in(read.time, group.time);
}

Results collect_results(const ImageGroup &out, int rows, int cols)
{
    return Results{copy_out(out.sci, rows, cols), copy_out(out.err, rows, cols),
                   copy_out(out.time, rows, cols), copy_out(out.dq, rows, cols),
                   copy_out(out.samp, rows, cols)};
}

}  // namespace

bool library_messages_shown = true;

RunOutcome run_step(Exposure &exposure)
{
    const size_t groups = exposure.reads.size();
    auto info = zeroed_record<ExposureInfo>(sizeof(ExposureInfo));
    auto stack = zeroed_record<GroupStack>(group_stack_size(groups));
    auto out = zeroed_record<ImageGroup>(sizeof(ImageGroup));

    fill_info(exposure, *info);
    for (size_t g = 0; g < groups; ++g) fill_group(exposure.reads[g], *stack_group(stack.get(), g));
    ImageGroup &last_read = *stack_group(stack.get(), 0);
    last_read.row_count = static_cast<int16_t>(exposure.rows);
    last_read.col_count = static_cast<int16_t>(exposure.cols);

    void *argv[3] = {info.get(), stack.get(), out.get()};
    RunOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    outcome.result = do_cridcalc(3, argv);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.threshold_used = info->reject_threshold;
    outcome.step_performed = info->step_performed != 0;
    outcome.results = collect_results(*out, exposure.rows, exposure.cols);
    for (size_t g = 0; g < groups; ++g)
        exposure.reads[g].dq = copy_out(stack_group(stack.get(), g)->dq, exposure.rows, exposure.cols);
    return outcome;
}

int16_t readout_code(Readout readout) { return readout == Readout::multi ? MULTI_SAMPLE_MODE : 1; }
int16_t units_code(Units units) { return units == Units::counts ? UNITS_COUNTS : UNITS_RATE; }
std::string readout_name(Readout readout) { return readout == Readout::multi ? "MULTI" : "SINGLE"; }
std::string units_name(Units units) { return units == Units::counts ? "COUNTS" : "RATE"; }

}  // namespace cli
