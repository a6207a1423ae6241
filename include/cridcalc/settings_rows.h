/*
 * The table of settings (cridcalc/settings.def) as constant arrays, for the
 * front ends that read, write and offer the settings: the file layer's
 * header keywords, the tool's options. Each row tells where its field lies
 * in cridcalc_settings, so that a front end reads and writes every setting
 * the same way; the values allowed are the library's to check
 * (cridcalc_set_setting, cridcalc_check_settings).
 */
#ifndef CRIDCALC_SETTINGS_ROWS_H
#define CRIDCALC_SETTINGS_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include "cridcalc/arrays.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a setting is given (the table's form column). */
enum { CRIDCALC_FORM_CHOICE, CRIDCALC_FORM_WHOLE, CRIDCALC_FORM_REAL, CRIDCALC_FORM_SWITCH };

/* The field's C type. */
enum { CRIDCALC_TYPE_int16_t, CRIDCALC_TYPE_float, CRIDCALC_TYPE_double };

typedef struct cridcalc_setting_row {
    const char *name;    /* field of cridcalc_settings */
    int form;            /* CRIDCALC_FORM_* */
    int type;            /* CRIDCALC_TYPE_* */
    size_t offset;       /* of the field in cridcalc_settings */
    const char *keyword; /* FITS keyword */
    const char *option;  /* the tool's long option, without "--" */
    const char *help;    /* one line */
} cridcalc_setting_row;

static const cridcalc_setting_row cridcalc_setting_rows[] = {
#define CRIDCALC_SETTING(name, type, form, fallback, zero, low, high, record, keyword, option, python, idl, help) \
    {#name, CRIDCALC_FORM_##form, CRIDCALC_TYPE_##type, offsetof(cridcalc_settings, name), keyword, option, help},
#include "cridcalc/settings.def"
};

#define CRIDCALC_SETTING_COUNT ((int)(sizeof cridcalc_setting_rows / sizeof cridcalc_setting_rows[0]))

/* The names of the codes of CHOICE settings. */
typedef struct cridcalc_choice_row {
    const char *setting; /* the setting's name */
    const char *name;    /* lower case */
    int16_t code;
} cridcalc_choice_row;

static const cridcalc_choice_row cridcalc_choice_rows[] = {
#define CRIDCALC_CHOICE(setting, name, code) {#setting, name, code},
#include "cridcalc/settings.def"
};

#define CRIDCALC_CHOICE_COUNT ((int)(sizeof cridcalc_choice_rows / sizeof cridcalc_choice_rows[0]))

/* The value of row's field in `s`, as a double. */
static inline double cridcalc_setting_value(const cridcalc_settings *s, const cridcalc_setting_row *row)
{
    const char *field = (const char *)s + row->offset;
    switch (row->type) {
    case CRIDCALC_TYPE_int16_t: return *(const int16_t *)field;
    case CRIDCALC_TYPE_float: return *(const float *)field;
    default: return *(const double *)field;
    }
}

/* Row's field copied from `from` into `to`. */
static inline void cridcalc_copy_setting(cridcalc_settings *to, const cridcalc_settings *from,
                                         const cridcalc_setting_row *row)
{
    const size_t size = row->type == CRIDCALC_TYPE_int16_t ? 2 : row->type == CRIDCALC_TYPE_float ? 4 : 8;
    const char *source = (const char *)from + row->offset;
    char *target = (char *)to + row->offset;
    for (size_t i = 0; i < size; ++i) target[i] = source[i];
}

#ifdef __cplusplus
}
#endif

#endif
