"""How the step treated each sample of one pixel, as the library itself
tells it (cridcalc_explain_pixel), with the pixel's result."""
import ctypes
from typing import NamedTuple

import numpy as np

from . import _library
from ._constants import (CRIDCALC_ROLE_FITTED, CRIDCALC_ROLE_FLAGGED, CRIDCALC_ROLE_FLAGGED_SPIKE,
                         CRIDCALC_ROLE_FORCED, CRIDCALC_ROLE_JUMP, CRIDCALC_ROLE_NOT_FITTED, CRIDCALC_ROLE_SPIKE,
                         CRIDCALC_ROLE_SUBSTITUTED, CRIDCALC_ROLE_ZEROTH)
from ._fit import Options, _refusal

# The library's role codes by name.
ROLE_NAMES = {
    CRIDCALC_ROLE_FITTED: "fitted", CRIDCALC_ROLE_ZEROTH: "zeroth", CRIDCALC_ROLE_SPIKE: "spike",
    CRIDCALC_ROLE_JUMP: "jump", CRIDCALC_ROLE_FORCED: "forced", CRIDCALC_ROLE_FLAGGED: "flagged",
    CRIDCALC_ROLE_FLAGGED_SPIKE: "flagged_spike", CRIDCALC_ROLE_SUBSTITUTED: "substituted",
    CRIDCALC_ROLE_NOT_FITTED: "not_fitted",
}


class Explained(NamedTuple):
    """One pixel after the step: its result planes' values (numpy scalars
    of the planes' types), every read's dq word, and every sample's role
    by name (`ROLE_NAMES`)."""

    fit: dict
    sample_dq: np.ndarray
    roles: list


def explain_pixel(sci: np.ndarray, err: np.ndarray, dq: np.ndarray, time: np.ndarray, options: Options) -> Explained:
    """Runs the step on one pixel's ramp (1-D arrays in time order, the dq
    words as they were before the step)."""
    ramp = [np.ascontiguousarray(a, t) for a, t in ((sci, np.float32), (err, np.float32), (dq, np.int16),
                                                     (time, np.float32))]
    reads = len(ramp[0])
    sample_dq = np.empty(reads, np.int16)
    roles = np.empty(reads, np.uint8)
    result, outcome = _library.PixelResult(), _library.Outcome()
    _library.library().cridcalc_explain_pixel(
        reads, *(a.ctypes.data for a in ramp), ctypes.byref(options.settings()), ctypes.byref(result),
        sample_dq.ctypes.data, roles.ctypes.data, ctypes.byref(outcome))
    if outcome.status != _library.OK:
        raise _refusal(outcome)
    fit = {"sci": np.float32(result.sci), "err": np.float32(result.err), "dq": np.int16(result.dq),
           "samp": np.int16(result.samp), "time": np.float32(result.time)}
    return Explained(fit, sample_dq, [ROLE_NAMES[int(role)] for role in roles])
