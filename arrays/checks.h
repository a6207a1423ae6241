// The refusals of the array interface: everything is checked before a tile
// is loaded, so that a refused call writes nothing.
#ifndef CRIDCALC_ARRAYS_CHECKS_H
#define CRIDCALC_ARRAYS_CHECKS_H

#include "cridcalc/arrays.h"

namespace arrays {

// Sets outcome's status and text and returns the status.
int32_t refuse(cridcalc_outcome *outcome, int32_t status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The caller's settings as this library's struct (fields beyond the
// caller's struct_size at their defaults), each field within its allowed
// values. Every entry takes its settings through here before it reads them.
int32_t take_settings(const cridcalc_settings *given, cridcalc_settings &full, cridcalc_outcome *outcome);

// The shape and the settings (taken), as every call needs them.
int32_t check_exposure(const cridcalc_shape *shape, const cridcalc_settings *settings, cridcalc_outcome *outcome);

// The planes of cridcalc_extra_outputs that a caller passed, each with
// data NULL where not wanted or beyond the caller's struct_size.
struct ExtraPlanes {
    cridcalc_array2 var_poisson, var_rnoise;
    bool any() const { return var_poisson.data != nullptr || var_rnoise.data != nullptr; }
};

// The caller's extra outputs (NULL: none) as planes; refuses a struct_size
// that this library does not know.
int32_t take_extra_outputs(const cridcalc_extra_outputs *given, ExtraPlanes &planes, cridcalc_outcome *outcome);

// The arrays of a whole exposure in memory: present, aligned, within the
// address space; outputs (the extra planes wanted among them) without
// aliased elements and disjoint from the inputs and from each other
// (sample_dq may be in.dq itself).
int32_t check_arrays(const cridcalc_shape &shape, const cridcalc_inputs *in, const cridcalc_outputs *out,
                     const ExtraPlanes &extra, cridcalc_outcome *outcome);

// Two flag-word planes read and a byte plane written, rows x cols: present,
// aligned, within the address space, the written one without aliased
// elements and apart from the others.
int32_t check_word_planes(int64_t rows, int64_t cols, const cridcalc_array2 *zeroth, const cridcalc_array2 *trigger,
                          const cridcalc_array2 *taken, cridcalc_outcome *outcome);

// The result planes that a count reads (sci, err, samp, sample_dq) for an
// exposure of this shape: present, aligned, within the address space.
int32_t check_results(const cridcalc_shape *shape, const cridcalc_settings *settings, const cridcalc_outputs *out,
                      cridcalc_outcome *outcome);

}  // namespace arrays

#endif
