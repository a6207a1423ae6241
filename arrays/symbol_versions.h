// The symbol versions of the entries that take or give cridcalc_settings
// (exports.map): the current definition is the default at
// CRIDCALC_ARRAYS_1.2, the one for programs built against 1.1 is
// CRIDCALC_ARRAYS_1.1. Each is defined under a name of its own
// (<entry>_1_2, <entry>_1_1) that the version script keeps local, and
// placed by an assembler .symver directive, which GCC and Clang both take.
// A macro stands before the definition it places.
#ifndef CRIDCALC_ARRAYS_SYMBOL_VERSIONS_H
#define CRIDCALC_ARRAYS_SYMBOL_VERSIONS_H

#define CRIDCALC_SYMVER(name, suffix, version) \
    __asm__(".symver " #name suffix ", " #name version); __attribute__((visibility("default")))

#define CRIDCALC_ENTRY_1_2(name) CRIDCALC_SYMVER(name, "_1_2", "@@CRIDCALC_ARRAYS_1.2")
#define CRIDCALC_ENTRY_1_1(name) CRIDCALC_SYMVER(name, "_1_1", "@CRIDCALC_ARRAYS_1.1")
// The entries that give settings by value keep the 1.1 layout as their
// only (default) version: a struct returned by value cannot grow, so since
// 1.2 the header's inline functions of these names fill the caller's own
// struct through cridcalc_init_settings and cridcalc_init_settings_of_info.
#define CRIDCALC_ENTRY_1_1_ONLY(name) CRIDCALC_SYMVER(name, "_1_1", "@@CRIDCALC_ARRAYS_1.1")

#endif
