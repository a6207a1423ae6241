/* The declarations a program built against version 1.1 of the array
 * interface was compiled with, as far as caller_1_1.c uses them: the
 * settings struct without struct_size. */
#ifndef CALLER_1_1_DECLARATIONS_H
#define CALLER_1_1_DECLARATIONS_H

#include <stddef.h>
#include <stdint.h>

/* The member order is the binary layout the 1.1 entries read. readout_mode sits at offset 0, where
   the 1.2 layout has struct_size, so the two cannot be exchanged. */
typedef struct cridcalc_settings {
    int16_t readout_mode;
    int16_t data_units;
    float reject_threshold;
    int16_t reject_first;
    int16_t zread_switch;
    double zread_time;
} cridcalc_settings;

/* Strides are in bytes and signed, for read, row and column in that order; caller_1_1.c passes 24,
   12 and 4 for floats in 2 x 3 planes. */
typedef struct cridcalc_array3 {
    void *data;
    ptrdiff_t stride[3];
} cridcalc_array3;

typedef struct cridcalc_array2 {
    void *data;
    ptrdiff_t stride[2];
} cridcalc_array2;

typedef struct cridcalc_shape {
    int64_t reads, rows, cols;
} cridcalc_shape;

typedef struct cridcalc_inputs {
    cridcalc_array3 sci, err, dq, time;
} cridcalc_inputs;

typedef struct cridcalc_outputs {
    cridcalc_array2 sci, err, dq, samp, time;
    cridcalc_array3 sample_dq;
} cridcalc_outputs;

typedef struct cridcalc_outcome {
    int32_t status;
    char text[256];
    float threshold_used;
    int32_t step_performed;
} cridcalc_outcome;

typedef void (*cridcalc_message_fn)(const char *text, int warning, void *user);

cridcalc_settings cridcalc_default_settings(void);
/* caller_1_1.c expects 0 from a completed call and 8 when a setting is refused, with the reason in
   outcome->text. */
int32_t cridcalc_fit_arrays(const cridcalc_shape *shape, const cridcalc_inputs *in, const cridcalc_settings *settings,
                            const cridcalc_outputs *out, cridcalc_message_fn messages, void *user,
                            cridcalc_outcome *outcome);

#endif
