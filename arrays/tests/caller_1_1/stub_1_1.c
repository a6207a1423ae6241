/* A stand-in for libcridcalc_arrays.so.1 as version 1.1 built it, with no
 * symbol versions: caller_1_1 links against it, so that its references carry
 * no version, as a program built against 1.1 has them; it runs with the
 * real library. */
#include "declarations_1_1.h"

cridcalc_settings cridcalc_default_settings(void)
{
    cridcalc_settings s = {0};
    return s;
}

int32_t cridcalc_fit_arrays(const cridcalc_shape *shape, const cridcalc_inputs *in, const cridcalc_settings *settings,
                            const cridcalc_outputs *out, cridcalc_message_fn messages, void *user,
                            cridcalc_outcome *outcome)
{
    (void)shape, (void)in, (void)settings, (void)out, (void)messages, (void)user, (void)outcome;
    return -1;
}
