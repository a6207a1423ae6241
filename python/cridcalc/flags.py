"""Bits of the 16-bit data-quality (dq) flag words, as the library sets and
reads them (include/cridcalc/records.h, whose values these are):

- ``ZREAD_TRIGGER_FLAG``: set by the caller in the first read after the zeroth read
- ``SPIKE_FLAG``: the sample was left out of the fit as a spike
- ``CR_FLAG``: the sample lies at or after a cosmic-ray jump
- ``FORCED_REJECT_FLAG``: used inside the fit only; never written to a plane
- ``PASS_FLAGS``: caller bits 0x0010 and 0x0800, passed through to the result flags
"""
from ._constants import CR_FLAG, FORCED_REJECT_FLAG, PASS_FLAGS, SPIKE_FLAG, ZREAD_TRIGGER_FLAG

__all__ = ["ZREAD_TRIGGER_FLAG", "SPIKE_FLAG", "CR_FLAG", "FORCED_REJECT_FLAG", "PASS_FLAGS"]
