// Host entry point, readout-mode dispatch and the single-read path.
#include <cstdio>

#include "cridcalc/cridcalc.h"
#include "report.h"

extern "C" {

int32_t status;

int32_t do_cridcalc(int32_t argc, void *argv[])
{
    if (argc != 3) return 1;
    ExposureInfo *info = static_cast<ExposureInfo *>(argv[0]);
    GroupStack *stack = static_cast<GroupStack *>(argv[1]);
    ImageGroup *out = static_cast<ImageGroup *>(argv[2]);
    return r_cridcalc(info, stack, out) != 0 ? 1 : 0;
}

int32_t r_cridcalc(ExposureInfo *info, GroupStack *stack, ImageGroup *out)
{
    const int32_t result =
        info->readout_mode == MULTI_SAMPLE_MODE ? r_mcrid(info, stack, out) : r_scrid(info, stack);
    if (result != 0) return status;
    status = CRIDCALC_OK;
    return 0;
}

// Single-read exposures are not processed: the host is told the step is
// skipped and the info record says it was not performed. The stack is
// never read.
int32_t r_scrid(ExposureInfo *info, GroupStack * /*stack*/)
{
    std::snprintf(MsgText, sizeof MsgText, "%s", cridcalc::kSkippedText);
    r_warn(MsgText);
    info->step_performed = 0;
    status = CRIDCALC_OK;
    return 0;
}

}  // extern "C"
