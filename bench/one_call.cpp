// One call of the library (or of the straightforward driver) on one of the
// benchmark's exposures, for instruction counts that do not move with the
// machine's load:
//
//   valgrind --tool=callgrind --toggle-collect=do_cridcalc
//       build/bench/cridcalc_one_call 26 'jumps 2%' counts
//   valgrind --tool=callgrind --toggle-collect=reference_mcrid
//       build/bench/cridcalc_one_call 26 'jumps 2%' counts straightforward
//   valgrind --tool=callgrind --toggle-collect=call_on_path
//       build/bench/cridcalc_one_call 26 'jumps 2%' counts 4
//
// (each command on one line). A lane count instead of "library" runs the
// library's call with the row segments of that width, where the processor
// runs it (valgrind shows a processor without AVX-512, so do_cridcalc takes
// 8 lanes under it; `perf stat` counts any width).
//
// The exposure is built before the call, outside what is counted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cridcalc/cridcalc.h"
#include "reference_driver.h"
#include "mcrid.h"
#include "scenarios.h"
#include "synthetic_exposure.h"

extern "C" void IDL_Message(int, int, ...) {}

namespace {

// The segment path of the width asked for, kept for the visit below.
cridcalc::SegmentPath forced_path;

void visit_forced_path(const cridcalc::Settings &s, const cridcalc::BlockView &v, cridcalc::DriverScratch &scratch)
{
    cridcalc::visit_row_segments(forced_path, s, v, scratch);
}

// The path of `lanes` among those the processor runs.
bool find_path(int lanes)
{
    const cridcalc::SegmentPaths paths = cridcalc::runnable_segment_paths();
    for (int k = 0; k < paths.count; ++k)
        if (paths.path[k].lanes == lanes) forced_path = paths.path[k];
    return forced_path.lanes == lanes;
}

}  // namespace

// do_cridcalc's call with the forced path; its own name, for --toggle-collect.
extern "C" __attribute__((noinline)) int32_t call_on_path(ExposureInfo *info, GroupStack *stack, ImageGroup *out)
{
    return cridcalc::run_multi_sample(info, stack, out, visit_forced_path);
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr,
                     "usage: %s SAMPLES SCENARIO counts|rate [library|straightforward|LANES]\n",
                     argv[0]);
        return 2;
    }
    const int samples = std::atoi(argv[1]);
    const Scenario *scenario = nullptr;
    for (const Scenario &s : kScenarios)
        if (std::strcmp(s.name, argv[2]) == 0) scenario = &s;
    const bool straightforward = argc == 5 && std::strcmp(argv[4], "straightforward") == 0;
    const int lanes = argc == 5 && !straightforward && std::strcmp(argv[4], "library") != 0 ? std::atoi(argv[4]) : 0;
    if (samples < 1 || samples > 32767 || !scenario ||
        (std::strcmp(argv[3], "counts") != 0 && std::strcmp(argv[3], "rate") != 0) ||
        (argc == 5 && !straightforward && std::strcmp(argv[4], "library") != 0 && lanes <= 0)) {
        std::fprintf(stderr, "%s: no such exposure\n", argv[0]);
        return 2;
    }
    if (lanes > 0 && !find_path(lanes)) {
        std::fprintf(stderr, "%s: no %d-lane path on this processor\n", argv[0], lanes);
        return 2;
    }
    const ExposurePlan plan =
        scenario_plan(*scenario, samples, std::strcmp(argv[3], "rate") == 0 ? UNITS_RATE : UNITS_COUNTS);

    std::vector<unsigned char> info(sizeof(ExposureInfo)), stack(group_stack_size(plan.samples)),
        out(sizeof(ImageGroup));
    ExposureInfo *record = reinterpret_cast<ExposureInfo *>(info.data());
    GroupStack *groups = reinterpret_cast<GroupStack *>(stack.data());
    fill_exposure(plan, *record, groups);
    void *args[3] = {record, groups, out.data()};
    ImageGroup *group = reinterpret_cast<ImageGroup *>(out.data());
    const int32_t result = straightforward ? reference_mcrid(record, groups, group)
                           : lanes > 0     ? call_on_path(record, groups, group)
                                           : do_cridcalc(3, args);
    std::printf("result %d\n", result);
    return result;
}
