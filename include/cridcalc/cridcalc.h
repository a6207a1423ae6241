/*
 * The interface that libcridcalc exports to its IDL-language host.
 *
 * The host calls do_cridcalc through CALL_EXTERNAL with three arguments by
 * reference, in this order: the ExposureInfo record, the input GroupStack and
 * the output ImageGroup (see records.h). The result is 0 for success and 1
 * for failure; after a failure `status` holds one of the CRIDCALC_E_* codes
 * below and the host's message routine has been given a warning that says
 * what was wrong. Calls must not overlap: `status` and `MsgText` are
 * process-wide.
 *
 * The library imports one routine from the host, IDL_Message, through which
 * every message is printed.
 */
#ifndef CRIDCALC_CRIDCALC_H
#define CRIDCALC_CRIDCALC_H

#include <stdint.h>

#include "cridcalc/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRIDCALC_API __attribute__((visibility("default")))

/* Size of MsgText and of the warning line buffer, terminating NUL included. */
#define MSG_TEXT_SIZE 161

/* Codes of IDL_Message that the library always passes. */
#define IDL_M_NAMED_GENERIC (-2)
#define IDL_MSG_INFO 4

/* Values of `status`. Each refusal happens before any record is changed. */
enum {
    CRIDCALC_OK = 0,
    CRIDCALC_E_SAMPLE_COUNT = 1, /* sample_count below 1, or 1 with zread_switch 1 */
    CRIDCALC_E_PIXEL_COUNT = 2,  /* row_count or col_count of group 0 above 256 */
    CRIDCALC_E_NO_MEMORY = 3     /* scratch arrays could not be allocated */
};

/* Status of the last call: 0 after every call that completed. */
CRIDCALC_API extern int32_t status;

/* The last message text formatted by the library. */
CRIDCALC_API extern char MsgText[MSG_TEXT_SIZE];

/* Host entry point: argc must be 3, argv the three record addresses. */
CRIDCALC_API int32_t do_cridcalc(int32_t argc, void *argv[]);

/* Chooses the multi-sample or the single-read path by readout_mode. */
CRIDCALC_API int32_t r_cridcalc(ExposureInfo *info, GroupStack *stack, ImageGroup *out);

/* Single-read path: warns that the step is skipped, sets step_performed 0. */
CRIDCALC_API int32_t r_scrid(ExposureInfo *info, GroupStack *stack);

/* Multi-sample path: fits every pixel's ramp and writes the output group. */
CRIDCALC_API int32_t r_mcrid(ExposureInfo *info, GroupStack *stack, ImageGroup *out);

/* Hands a text to the host unchanged. */
CRIDCALC_API void r_message(const char *text);

/* Hands the host " *** WARNING: <text>\n"; texts past 145 characters are cut there. */
CRIDCALC_API void r_warn(const char *text);

/* Provided by the host process. */
void IDL_Message(int code, int action, ...);

#ifdef __cplusplus
}
#endif

#endif
