"""Bits of the 16-bit data-quality (dq) flag words, as the library sets and
reads them (include/cridcalc/records.h)."""

ZREAD_TRIGGER_FLAG = 0x0040  #: set by the caller in the first read after the zeroth read
SPIKE_FLAG = 0x0100  #: the sample was left out of the fit as a spike
CR_FLAG = 0x0200  #: the sample lies at or after a cosmic-ray jump
FORCED_REJECT_FLAG = 0x4000  #: used inside the fit only; never written to a plane
PASS_FLAGS = 0x0810  #: caller bits 0x0010 and 0x0800, passed through to the result flags
