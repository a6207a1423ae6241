// The allowed values of the settings, from the one table: the checks that
// the array interface makes on every call and that front ends ask for
// before they convert a value of their own to a setting's type.
#ifndef CRIDCALC_SETTINGS_CHECK_H
#define CRIDCALC_SETTINGS_CHECK_H

#include <cstddef>

#include "cridcalc/arrays.h"

namespace cridcalc {

// The table's defaults, struct_size filled in.
cridcalc_settings default_settings();

// The row of the setting called `name` (its field name), or -1.
int setting_index(const char *name);

// Whether `value` is not allowed for setting `index`; if so, `text` says
// why, naming the setting, the value and what it may be.
bool value_refused(int index, double value, char *text, size_t size);

// Whether a field of `s` is not allowed (the first such, in `text`).
bool settings_refused(const cridcalc_settings &s, char *text, size_t size);

// The caller's settings as this library's struct, the fields beyond its
// struct_size at their defaults; false, with `text`, when struct_size is
// not a size the library knows or a field is not allowed.
bool complete_settings(const cridcalc_settings &given, cridcalc_settings &complete, char *text, size_t size);

}  // namespace cridcalc

#endif
