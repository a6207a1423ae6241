"""The step on numpy arrays: checks and converts the arrays once, then hands
them to the array interface, which builds the library's records."""
import ctypes
import dataclasses
import logging
import math
import operator
import warnings
from typing import Optional, Tuple

import numpy as np

from . import _library
from .flags import CR_FLAG, SPIKE_FLAG

logger = logging.getLogger("cridcalc")

UNITS_CODES = {"counts": 1, "rate": 2}
READOUT_CODES = {"multi": 2, "single": 1}
WARNING_PREFIX = " *** WARNING: "
STEP_MARKS = SPIKE_FLAG | CR_FLAG  # what the step adds to the reads' dq


@dataclasses.dataclass(frozen=True)
class Options:
    """The exposure's settings, checked; see `fit` for their meaning."""

    units: str = "counts"
    threshold: float = 0.0
    reject_first: int = 0
    zread_switch: bool = False
    zread_time: float = 0.0
    readout_mode: str = "multi"

    def __post_init__(self):
        _choose("units", self.units, UNITS_CODES)
        _choose("readout_mode", self.readout_mode, READOUT_CODES)
        threshold = float(self.threshold)
        if not (math.isfinite(threshold) and threshold >= 0.0):
            raise ValueError(f"threshold must be a finite number of sigma, 0 or above (0 selects 4), not {threshold}")
        reject_first = operator.index(self.reject_first)
        if not 0 <= reject_first <= _library.MAX_READS:
            raise ValueError(f"reject_first must be from 0 to {_library.MAX_READS}, not {reject_first}")
        zread_time = float(self.zread_time)
        if not math.isfinite(zread_time):
            raise ValueError(f"zread_time must be a finite number of seconds, not {zread_time}")
        object.__setattr__(self, "threshold", threshold)
        object.__setattr__(self, "reject_first", reject_first)
        object.__setattr__(self, "zread_switch", bool(self.zread_switch))
        object.__setattr__(self, "zread_time", zread_time)

    def settings(self):
        return _library.Settings(
            readout_mode=READOUT_CODES[self.readout_mode],
            data_units=UNITS_CODES[self.units],
            reject_threshold=self.threshold,
            reject_first=self.reject_first,
            zread_switch=int(self.zread_switch),
            zread_time=self.zread_time,
        )


def _choose(name, value, choices):
    if value not in choices:
        names = " or ".join(repr(choice) for choice in choices)
        raise ValueError(f"{name} must be {names}, not {value!r}")


@dataclasses.dataclass(repr=False)
class Exposure:
    """The samples of an exposure and its settings.

    Attributes
    ----------
    sci, err, time : ndarray, float32, shape (nreads, nrows, ncols)
        Signal, its uncertainty (counts, or a count rate by ``units``) and
        the time of each sample, in time order: index 0 is the zeroth read.
    dq : ndarray, int16, shape (nreads, nrows, ncols)
        The flag word of each sample, in time order.
    options : dict
        Settings, as keyword arguments of `fit`. A file whose header lacks
        a setting lacks its key.
    result : Result or None
        The step's results, when the exposure was read from a result file;
        ``dq`` then holds the flags as the step left them.
    """

    sci: np.ndarray
    err: np.ndarray
    dq: np.ndarray
    time: np.ndarray
    options: dict = dataclasses.field(default_factory=dict)
    result: Optional["Result"] = None

    @property
    def shape(self):
        return self.sci.shape

    def fit(self, *, reprocess=False, **options):
        """Runs `fit` on this exposure with its settings, ``options`` overriding them.

        An exposure read from a result file is refitted only with
        ``reprocess=True``, from its reads as they were before the step: the
        step's own `SPIKE_FLAG` and `CR_FLAG` cleared from ``dq``, as
        ``cridcalc run --reprocess`` does.
        """
        dq = self.dq
        if self.result is not None:
            if not reprocess:
                raise ValueError("the exposure was already processed by cridcalc (it holds a result); ask to "
                                 "reprocess it (reprocess=True) to drop its results and fit its reads again")
            dq = np.asarray(dq) & np.int16(~STEP_MARKS)
        return fit(self.sci, self.err, dq, self.time, **{**self.options, **options})

    def __repr__(self):
        return f"Exposure(shape={self.shape}, options={self.options}, result={'yes' if self.result else 'no'})"


@dataclasses.dataclass(repr=False)
class Result:
    """What the step wrote.

    Attributes
    ----------
    sci : ndarray, float32, shape (nrows, ncols)
        The fitted slope: counts when the data are in counts (the rate
        times ``time``), counts per second for ``units='rate'``.
    err : ndarray, float32, shape (nrows, ncols)
        The slope's sigma, in the same unit.
    dq : ndarray, int16, shape (nrows, ncols)
        Each pixel's result flags.
    samp : ndarray, int16, shape (nrows, ncols)
        The number of samples used.
    time : ndarray, float32, shape (nrows, ncols)
        The stitched time of the last good sample: its time less the time
        spans of the samples stitched out before it (jumps, forced
        rejections). In counts, ``sci`` is the slope times this time.
    sample_dq : ndarray, int16, shape (nreads, nrows, ncols)
        Every sample's flag word after the step, in time order, with
        `SPIKE_FLAG` and `CR_FLAG` (from the jump to the last read) added.
    threshold : float
        The rejection threshold used (4 when 0 was given).
    step_performed : bool
        False when the readout mode skipped the step; the five planes are
        then 0 and ``sample_dq`` equals the input dq.
    messages : tuple of str
        The library's messages, as it gave them.
    exposure : Exposure
        What was fitted: the arrays as handed to the library and the settings.
    """

    sci: np.ndarray
    err: np.ndarray
    dq: np.ndarray
    samp: np.ndarray
    time: np.ndarray
    sample_dq: np.ndarray
    threshold: float
    step_performed: bool
    messages: Tuple[str, ...]
    exposure: Optional[Exposure] = None

    def __repr__(self):
        return (
            f"Result(shape={self.sci.shape}, threshold={self.threshold:g}, "
            f"step_performed={self.step_performed}, messages={self.messages})"
        )


def _as_real(name, data):
    """``data`` as an array, which must hold real numbers."""
    array = np.asarray(data)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    return array


def _as_flags(data):
    array = np.asarray(data)
    if array.dtype.kind not in "iu":
        raise TypeError(f"dq must hold integers (16-bit flag words), not {array.dtype}")
    return array


def _checked_shape(arrays):
    shapes = {name: array.shape for name, array in arrays.items()}
    if len(set(shapes.values())) != 1:
        listed = ", ".join(f"{name} {shape}" for name, shape in shapes.items())
        raise ValueError(f"sci, err, dq and time must have the same shape (nreads, nrows, ncols); got {listed}")
    shape = shapes["sci"]
    if len(shape) != 3:
        raise ValueError(f"the arrays must have 3 axes (nreads, nrows, ncols), not {len(shape)}: shape {shape}")
    return shape


def _library_layout(array, dtype):
    """``array`` as ``dtype`` in a layout the interface takes (native byte
    order, aligned); a copy only when it is not already one."""
    if array.dtype == dtype and array.flags.aligned:
        return array
    return array.astype(dtype)


def _flag_words(array):
    """The flag words as int16. Values 32768 to 65535 (a uint16 dq plane, as
    FITS files often hold them) are the same 16 bits as their int16 reading."""
    if array.dtype.itemsize > 2 and array.size:
        low, high = int(array.min()), int(array.max())
        if low < -32768 or high > 65535:
            raise ValueError(f"dq values must fit 16-bit flag words (-32768 to 65535); found {low} to {high}")
    if array.dtype.itemsize == 2 and array.dtype.isnative and array.flags.aligned:
        return array.view(np.int16)
    return array.astype(np.int16)


def _array3(array):
    return _library.Array3(array.ctypes.data, array.strides)


def _array2(array):
    return _library.Array2(array.ctypes.data, array.strides)


def _refusal(outcome):
    text = outcome.text.decode("utf-8", "replace")
    if not text:
        text = _library.library().cridcalc_arrays_strerror(outcome.status).decode("utf-8", "replace")
    if outcome.status == _library.E_NO_MEMORY:
        return MemoryError(text)
    return ValueError(text)


def _run(sci, err, dq, time, options, report):
    """Runs the interface on arrays already in its layout; ``report`` takes
    the list of (text, is_warning) messages after the call."""
    reads, rows, cols = sci.shape
    planes = {name: np.empty((rows, cols), dtype) for name, dtype in
              (("sci", np.float32), ("err", np.float32), ("dq", np.int16), ("samp", np.int16), ("time", np.float32))}
    sample_dq = np.empty((reads, rows, cols), np.int16)
    inputs = _library.Inputs(_array3(sci), _array3(err), _array3(dq), _array3(time))
    outputs = _library.Outputs(*(_array2(planes[name]) for name in ("sci", "err", "dq", "samp", "time")),
                               _array3(sample_dq))
    messages = []
    on_message = _library.MessageFunction(lambda text, warning, user: messages.append((text.decode(errors="replace"), bool(warning))))
    outcome = _library.Outcome()
    _library.library().cridcalc_fit_arrays(
        ctypes.byref(_library.Shape(reads, rows, cols)), ctypes.byref(inputs), ctypes.byref(options.settings()),
        ctypes.byref(outputs), on_message, None, ctypes.byref(outcome))
    if outcome.status != _library.OK:
        raise _refusal(outcome)
    report(messages)
    exposure = Exposure(sci, err, dq, time, dataclasses.asdict(options))
    return Result(sample_dq=sample_dq, threshold=float(outcome.threshold_used),
                  step_performed=bool(outcome.step_performed), messages=tuple(text for text, _ in messages),
                  exposure=exposure, **planes)


def _log(messages):
    for text, warning in messages:
        if warning:
            logger.warning(text.rstrip("\n"))
        else:
            logger.info(text)


def _prepared(sci, err, dq, time):
    arrays = {"sci": _as_real("sci", sci), "err": _as_real("err", err), "dq": _as_flags(dq),
              "time": _as_real("time", time)}
    _checked_shape(arrays)
    return (_library_layout(arrays["sci"], np.float32), _library_layout(arrays["err"], np.float32),
            _flag_words(arrays["dq"]), _library_layout(arrays["time"], np.float32))


def fit(sci, err, dq, time, *, units="counts", threshold=0.0, reject_first=0, zread_switch=False,
        zread_time=0.0, readout_mode="multi"):
    """Runs the CRIDCALC step: per pixel, a weighted least-squares line fit
    of the ramp of samples, with spikes and cosmic-ray jumps rejected.

    Parameters
    ----------
    sci, err, time : array_like, real, shape (nreads, nrows, ncols)
        Accumulated signal, its uncertainty (counts, or a count rate when
        ``units='rate'``) and the time of each sample (s). Converted to
        float32 once; an aligned float32 array of any strides is used as
        it is, without a copy.
    dq : array_like, integer, shape (nreads, nrows, ncols)
        The 16-bit flag word of each sample. Any integer dtype whose values
        lie in -32768 to 65535; values from 32768 up are taken as the same
        16 bits (so a uint16 dq plane passes as it is).
    units : {'counts', 'rate'}
        Units of ``sci`` and ``err``. Rates are multiplied by each
        sample's time for the fit.
    threshold : float
        Rejection threshold in sigma, 0 or above; 0 selects the default, 4.
    reject_first : int
        Samples 1 to ``reject_first`` after the zeroth read are rejected in
        every pixel; 0 to 32767.
    zread_switch : bool
        A pixel whose first read after the zeroth read carries
        `ZREAD_TRIGGER_FLAG`, and whose zeroth read carries no flag outside
        `PASS_FLAGS`, takes the zeroth read's values as its result.
    zread_time : float
        The time written for such a pixel.
    readout_mode : {'multi', 'single'}
        'single' skips the step (with a UserWarning).

    Returns
    -------
    Result
        Planes of shape (nrows, ncols) and ``sample_dq`` of shape
        (nreads, nrows, ncols), in time order.

    Raises
    ------
    TypeError
        An array of the wrong kind (not real, or ``dq`` not integer).
    ValueError
        Shapes that disagree, settings out of range, or an exposure the
        library refuses (no reads, rows or columns, more than 32767 reads,
        one read with ``zread_switch``); nothing is computed then.

    Notes
    -----
    Read order: the read axis is in TIME ORDER, index 0 is the zeroth read,
    the earliest. The FITS files of the ``cridcalc`` tool (EXTVER 1 is the
    last read) and the IDL routine (group 0 is the last read) number their
    groups the other way.

    The inputs are never modified. The library's messages go to the logger
    ``'cridcalc'`` (settings at INFO, warnings at WARNING) and into
    ``Result.messages``. The call releases the GIL; calls from several
    threads run one after another inside the library, each with exactly
    its serial result.
    """
    options = Options(units, threshold, reject_first, zread_switch, zread_time, readout_mode)
    result = _run(*_prepared(sci, err, dq, time), options, _log)
    _warn_if_skipped(result, stacklevel=3)
    return result


def _warn_if_skipped(result, stacklevel):
    """A UserWarning with the library's words when the readout mode skipped the step."""
    if not result.step_performed:
        skipped = [text[len(WARNING_PREFIX):].strip() for text in result.messages if text.startswith(WARNING_PREFIX)]
        warnings.warn("; ".join(skipped) or "the step was skipped", UserWarning, stacklevel=stacklevel)
