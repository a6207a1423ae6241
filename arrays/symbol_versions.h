// The symbol versions of the entries that take or give cridcalc_settings
// (exports.map): the current definition is the default at
// CRIDCALC_ARRAYS_1.2, the one for programs built against 1.1 is
// CRIDCALC_ARRAYS_1.1. Each is defined under a name of its own
// (<entry>_1_2, <entry>_1_1) that the version script keeps local.
#ifndef CRIDCALC_ARRAYS_SYMBOL_VERSIONS_H
#define CRIDCALC_ARRAYS_SYMBOL_VERSIONS_H

#define CRIDCALC_ENTRY_1_2(name) __attribute__((visibility("default"), symver(#name "@@CRIDCALC_ARRAYS_1.2")))
#define CRIDCALC_ENTRY_1_1(name) __attribute__((visibility("default"), symver(#name "@CRIDCALC_ARRAYS_1.1")))

#endif
