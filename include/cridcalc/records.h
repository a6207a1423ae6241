/*
 * Record layouts that the IDL-language host passes to libcridcalc, with the
 * flag bits and setting codes they carry.
 *
 * The layouts are an interface with the caller's IDL code and are fixed to
 * the byte: every field sits at the offset the host expects, checked below at
 * compile time. The library reads and writes only the named fields; the
 * opaque blocks and padding belong to the caller and are never touched.
 * All values are in the host's native byte order.
 */
#ifndef CRIDCALC_RECORDS_H
#define CRIDCALC_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define CRIDCALC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CRIDCALC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Detector geometry: every plane holds PLANE_ROWS rows of PLANE_COLS elements,
 * row after row, the column index the fast one. */
#define PLANE_ROWS 256
#define PLANE_COLS 256

/* Sample flag bits of the 16-bit dq words. */
#define ZREAD_TRIGGER_FLAG 0x0040 /* set by the caller in the first read after the zeroth read */
#define SPIKE_FLAG 0x0100         /* sample left out of the fit as a spike */
#define CR_FLAG 0x0200            /* sample at or after a cosmic-ray jump */
#define FORCED_REJECT_FLAG 0x4000 /* ramp only: one of the first samples rejected on request */
#define PASS_FLAGS 0x0810         /* caller bits 0x0010 and 0x0800, passed through to results */

/* Codes of ExposureInfo.readout_mode and ExposureInfo.data_units. */
#define MULTI_SAMPLE_MODE 2
#define UNITS_COUNTS 1
#define UNITS_RATE 2

/* Default rejection threshold, in sigma, used when the caller gives 0. */
#define DEFAULT_REJECT_THRESHOLD 4.0f

/* The exposure's settings. The library reads the fields marked "in", writes
 * the ones marked "out" and touches no other byte. Its last field ends at
 * byte 1074; a caller may pass a record of that size (EXPOSURE_INFO_MIN_SIZE):
 * sizeof includes trailing padding the library never reads. */
typedef struct ExposureInfo {
    unsigned char opaque0[10];
    int16_t sample_count; /* in: number of samples (groups of the stack) */
    unsigned char opaque1[70];
    int16_t readout_mode; /* in: MULTI_SAMPLE_MODE selects the multi-sample path */
    unsigned char opaque2[244];
    double zread_time; /* in: time written for a zeroth-read substitution */
    int16_t data_units; /* in: UNITS_COUNTS, UNITS_RATE, or neither */
    unsigned char opaque3[102];
    float reject_threshold; /* in, out: 0 is replaced by the default */
    unsigned char opaque4[8];
    int16_t reject_first; /* in: samples 1..reject_first are rejected */
    unsigned char opaque5[2];
    int16_t zread_switch; /* in: 1 enables the zeroth-read substitution */
    unsigned char opaque6[614];
    int16_t step_performed; /* out: 0 when the step was skipped */
} ExposureInfo;

#define EXPOSURE_INFO_MIN_SIZE 1074

/* One read of the detector (an input group), or the results (output group). */
typedef struct ImageGroup {
    unsigned char opaque0[9652];
    int16_t row_count; /* rows processed; read in input group 0 only */
    int16_t col_count; /* columns processed; read in input group 0 only */
    float sci[PLANE_ROWS][PLANE_COLS];
    unsigned char opaque1[4844];
    float err[PLANE_ROWS][PLANE_COLS];
    unsigned char opaque2[4844];
    int16_t dq[PLANE_ROWS][PLANE_COLS];
    unsigned char opaque3[4844];
    int16_t samp[PLANE_ROWS][PLANE_COLS];
    unsigned char opaque4[4844];
    float time[PLANE_ROWS][PLANE_COLS];
} ImageGroup;

/* The exposure's samples: a lead word the library never touches, followed
 * without a gap by sample_count image groups. The stack carries no group
 * count; the caller guarantees at least sample_count groups. */
typedef struct GroupStack {
    int32_t lead_word;
} GroupStack;

#define GROUP_STACK_HEADER_SIZE 4

/* Size in bytes of a stack of n groups. */
static inline size_t group_stack_size(size_t n)
{
    return GROUP_STACK_HEADER_SIZE + n * sizeof(ImageGroup);
}

/* Group g of a stack. */
static inline ImageGroup *stack_group(GroupStack *stack, size_t g)
{
    return (ImageGroup *)((unsigned char *)stack + GROUP_STACK_HEADER_SIZE + g * sizeof(ImageGroup));
}

CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, sample_count) == 10, "sample_count offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, readout_mode) == 82, "readout_mode offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, zread_time) == 328, "zread_time offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, data_units) == 336, "data_units offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, reject_threshold) == 440, "reject_threshold offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, reject_first) == 452, "reject_first offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, zread_switch) == 456, "zread_switch offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, step_performed) == 1072, "step_performed offset");
CRIDCALC_STATIC_ASSERT(offsetof(ExposureInfo, step_performed) + 2 == EXPOSURE_INFO_MIN_SIZE,
                       "last field ends the minimal record");

CRIDCALC_STATIC_ASSERT(offsetof(ImageGroup, row_count) == 9652, "row_count offset");
CRIDCALC_STATIC_ASSERT(offsetof(ImageGroup, col_count) == 9654, "col_count offset");
CRIDCALC_STATIC_ASSERT(offsetof(ImageGroup, sci) == 9656, "sci offset");
CRIDCALC_STATIC_ASSERT(offsetof(ImageGroup, err) == 276644, "err offset");
CRIDCALC_STATIC_ASSERT(offsetof(ImageGroup, dq) == 543632, "dq offset");
CRIDCALC_STATIC_ASSERT(offsetof(ImageGroup, samp) == 679548, "samp offset");
CRIDCALC_STATIC_ASSERT(offsetof(ImageGroup, time) == 815464, "time offset");
CRIDCALC_STATIC_ASSERT(sizeof(ImageGroup) == 1077608, "ImageGroup size");
CRIDCALC_STATIC_ASSERT(sizeof(ImageGroup) % 8 == 0, "groups keep their alignment in a stack");

#ifdef __cplusplus
}
#endif

#endif
