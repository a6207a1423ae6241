"""The numbers of the library's C headers that the package uses. The build
writes this module with every number of the headers in place of this file;
run from the source tree, the package reads them from the headers."""
from pathlib import Path

from ._header_constants import header_constants

_found = header_constants(Path(__file__).resolve().parents[2] / "include" / "cridcalc")


def _integer(name: str) -> int:
    value = _found[name]
    if not isinstance(value, int):
        raise RuntimeError(f"{name} in the headers is {value!r}, not an integer")
    return value


ZREAD_TRIGGER_FLAG = _integer("ZREAD_TRIGGER_FLAG")
SPIKE_FLAG = _integer("SPIKE_FLAG")
CR_FLAG = _integer("CR_FLAG")
FORCED_REJECT_FLAG = _integer("FORCED_REJECT_FLAG")
PASS_FLAGS = _integer("PASS_FLAGS")
MULTI_SAMPLE_MODE = _integer("MULTI_SAMPLE_MODE")
UNITS_COUNTS = _integer("UNITS_COUNTS")
UNITS_RATE = _integer("UNITS_RATE")
CRIDCALC_MAX_READS = _integer("CRIDCALC_MAX_READS")
CRIDCALC_OUTCOME_TEXT_SIZE = _integer("CRIDCALC_OUTCOME_TEXT_SIZE")
CRIDCALC_ARRAYS_OK = _integer("CRIDCALC_ARRAYS_OK")
CRIDCALC_ARRAYS_E_NO_MEMORY = _integer("CRIDCALC_ARRAYS_E_NO_MEMORY")
CRIDCALC_ROLE_FITTED = _integer("CRIDCALC_ROLE_FITTED")
CRIDCALC_ROLE_ZEROTH = _integer("CRIDCALC_ROLE_ZEROTH")
CRIDCALC_ROLE_SPIKE = _integer("CRIDCALC_ROLE_SPIKE")
CRIDCALC_ROLE_JUMP = _integer("CRIDCALC_ROLE_JUMP")
CRIDCALC_ROLE_FORCED = _integer("CRIDCALC_ROLE_FORCED")
CRIDCALC_ROLE_FLAGGED = _integer("CRIDCALC_ROLE_FLAGGED")
CRIDCALC_ROLE_FLAGGED_SPIKE = _integer("CRIDCALC_ROLE_FLAGGED_SPIKE")
CRIDCALC_ROLE_SUBSTITUTED = _integer("CRIDCALC_ROLE_SUBSTITUTED")
CRIDCALC_ROLE_NOT_FITTED = _integer("CRIDCALC_ROLE_NOT_FITTED")
