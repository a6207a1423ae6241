// One call of the library (or of the straightforward driver) on one of the
// benchmark's exposures, for instruction counts that do not move with the
// machine's load:
//
//   valgrind --tool=callgrind --toggle-collect=do_cridcalc
//       build/bench/cridcalc_one_call 26 'jumps 2%' counts
//   valgrind --tool=callgrind --toggle-collect=reference_mcrid
//       build/bench/cridcalc_one_call 26 'jumps 2%' counts straightforward
//
// (each command on one line).
//
// The exposure is built before the call, outside what is counted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cridcalc/cridcalc.h"
#include "reference_driver.h"
#include "scenarios.h"
#include "synthetic_exposure.h"

extern "C" void IDL_Message(int, int, ...) {}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr,
                     "usage: %s SAMPLES SCENARIO counts|rate [library|straightforward]\n",
                     argv[0]);
        return 2;
    }
    const int samples = std::atoi(argv[1]);
    const Scenario *scenario = nullptr;
    for (const Scenario &s : kScenarios)
        if (std::strcmp(s.name, argv[2]) == 0) scenario = &s;
    const bool straightforward = argc == 5 && std::strcmp(argv[4], "straightforward") == 0;
    if (samples < 1 || samples > 32767 || !scenario ||
        (std::strcmp(argv[3], "counts") != 0 && std::strcmp(argv[3], "rate") != 0) ||
        (argc == 5 && !straightforward && std::strcmp(argv[4], "library") != 0)) {
        std::fprintf(stderr, "%s: no such exposure\n", argv[0]);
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
    const int32_t result =
        straightforward ? reference_mcrid(record, groups, reinterpret_cast<ImageGroup *>(out.data()))
                        : do_cridcalc(3, args);
    std::printf("result %d\n", result);
    return result;
}
