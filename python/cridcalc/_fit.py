"""The step on numpy arrays: checks the settings and the arrays, converts
and broadcasts the arrays once (views where numpy allows, so a broadcast
array keeps its zero strides), then hands them to the array interface."""
from __future__ import annotations

import ctypes
import dataclasses
import logging
import numbers
import os
import warnings
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _library
from .flags import CR_FLAG, SPIKE_FLAG

if TYPE_CHECKING:
    from ._planes import PlaneStack

# A plane stack of an exposure: in memory, mapped onto its file, or read
# from it read by read.
Planes = Union[np.ndarray, "PlaneStack"]

logger = logging.getLogger("cridcalc")
# A library logs nothing unless its user configures logging.
logger.addHandler(logging.NullHandler())

# The library's table of settings, by the keyword of `fit`.
SETTINGS = {row["python"]: row for row in _library.SETTINGS}
UNITS_CODES = SETTINGS["units"]["choices"]
READOUT_CODES = SETTINGS["readout_mode"]["choices"]  # any mode but multi-sample skips the step
WARNING_PREFIX = " *** WARNING: "
STEP_MARKS = SPIKE_FLAG | CR_FLAG  # what the step adds to the reads' dq


def _real(name: str, value: Any, what: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number ({what}), not {type(value).__name__} {value!r}")
    return float(value)


def _integer(name: str, value: Any) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} {value!r}")
    return int(value)


def _bool(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__} {value!r}")
    return bool(value)


def _choose(name: str, value: Any, choices: Dict[str, int]) -> str:
    if not isinstance(value, str) or value not in choices:
        names = " or ".join(repr(choice) for choice in choices)
        raise ValueError(f"{name} must be {names}, not {value!r}")
    return value


def _python_value(keyword: str, value: Any) -> Any:
    """A setting given to `fit` as the Python type of its form in the
    library's table; TypeError (or ValueError for a name not among a
    choice's) when it is not one."""
    row = SETTINGS[keyword]
    if row["form"] == "CHOICE":
        return _choose(keyword, value, row["choices"])
    if row["form"] == "SWITCH":
        return _bool(keyword, value)
    if row["form"] == "WHOLE":
        return _integer(keyword, value)
    return _real(keyword, value, row["help"])


@dataclasses.dataclass(frozen=True)
class Options:
    """The exposure's settings, checked; see `fit` for their meaning."""

    units: str = "counts"
    threshold: float = 0.0
    reject_first: int = 0
    zread_switch: bool = False
    zread_time: float = 0.0
    readout_mode: str = "multi"
    method: str = "exact"
    read_noise: float = 0.0
    gain: float = 1.0

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            object.__setattr__(self, field.name, _python_value(field.name, getattr(self, field.name)))
        self.settings()  # the library's check of every value

    @property
    def fits(self) -> bool:
        """Whether the readout mode runs the step (else it is skipped)."""
        return self.readout_mode == "multi"

    def settings(self) -> _library.Settings:
        """The settings as the library takes them; ValueError, with the
        library's text, for a value it does not allow."""
        settings = _library.settings()
        for keyword, row in SETTINGS.items():
            value = getattr(self, keyword)
            number = row["choices"][value] if row["form"] == "CHOICE" else float(value)
            outcome = _library.Outcome()
            if _library.library().cridcalc_set_setting(ctypes.byref(settings), row["name"].encode(), number,
                                                       ctypes.byref(outcome)) != _library.OK:
                raise ValueError(f"{keyword}={value!r}: {outcome.text.decode('utf-8', 'replace')}")
        return settings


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
    path : str or None
        The file it was read from, when it has a name; a result of `fit`
        names it in the files it is saved to (CRINFILE).
    truth : dict or None
        For a file of ``cridcalc simulate``, what it simulated: ``rate``
        (counts per second), ``jump_read`` and ``spike_read`` (the read of
        the pixel's jump and spike as an index in time order, -1 for none),
        ``jump_size`` (counts added from that read on) and ``spike_size``
        (counts added to that read alone); planes (nrows, ncols).

    An exposure read with ``memmap=True`` holds its planes as read-only
    arrays mapped onto the file (big-endian, as stored), or, for planes the
    file stores compressed or scaled, as `PlaneStack` objects that read a
    read's plane when it is indexed; ``numpy.asarray`` loads either. A
    ``time`` of one value per read has shape (nreads,).
    """

    sci: "Planes"
    err: "Planes"
    dq: "Planes"
    time: "Planes"
    options: Dict[str, Any] = dataclasses.field(default_factory=dict)
    result: Optional["Result"] = None
    path: Optional[str] = None
    truth: Optional[Dict[str, np.ndarray]] = None
    # For an exposure read from a file: the planes as read, and the fit
    # that streams them from the file, used while the planes are those.
    _from_file: Optional[Tuple[Tuple[Any, ...], Callable[[Options, bool, Optional[int]], "Result"]]] = \
        dataclasses.field(default=None, repr=False, compare=False)

    @property
    def shape(self) -> Tuple[int, ...]:
        return self.sci.shape

    def fit(self, *, reprocess: bool = False, **options: Any) -> "Result":
        """Runs `fit` on this exposure with its settings, ``options`` overriding them.

        An exposure read from a result file is refitted only with
        ``reprocess=True``, from its reads as they were before the step: the
        step's own `SPIKE_FLAG` and `CR_FLAG` cleared from ``dq``, as
        ``cridcalc run --reprocess`` does.

        An exposure read from a file with ``memmap=True``, its planes still
        those read, is fitted from the file strip by strip, as `run_file`
        reads it, without loading its planes: the bits of `fit` on the
        loaded arrays.
        """
        dq = self.dq
        if self.result is not None:
            if not reprocess:
                raise ValueError("the exposure was already processed by cridcalc (it holds a result); ask to "
                                 "reprocess it (reprocess=True) to drop its results and fit its reads again")
            dq = np.asarray(dq) & np.int16(~STEP_MARKS)
        chosen = {**self.options, **options}
        streamed = self._from_file is not None and all(a is b for a, b in zip(self._from_file[0], self._planes()))
        # The tile stream gives the five planes alone: the optimal method's
        # variance parts come from the fit of the arrays.
        if streamed and self._from_file is not None and chosen.get("method", "exact") == "exact":
            threads = chosen.pop("threads", None)
            settings = options_of("fit", chosen)
            result = self._from_file[1](settings, self.result is not None, threads)
        else:
            result = fit(self.sci, self.err, dq, self.time, **chosen)
        result.input = self.path
        return result

    def _planes(self) -> Tuple[Any, ...]:
        return self.sci, self.err, self.dq, self.time

    def __repr__(self) -> str:
        return f"Exposure(shape={self.shape}, options={self.options}, result={'yes' if self.result else 'no'})"


@dataclasses.dataclass(frozen=True)
class Summary:
    """What a run did, counted by the library as ``cridcalc run`` counts it:
    every pixel but those that took the zeroth read's values is a fitted
    pixel. ``str()`` gives the library's own line, the one the tool prints."""

    step_performed: bool
    readout_mode: str
    fitted: int
    with_jumps: int
    with_spikes: int
    without_good_sample: int
    nan_results: int
    without_usable_err: int
    text: str = dataclasses.field(default="", compare=False)

    def __str__(self) -> str:
        return self.text


def summary_of(counts: _library.RunCounts, settings: _library.Settings, step_performed: bool) -> Summary:
    """The library's counts as a `Summary`, with the library's line."""
    text = _library.text_of(lambda buffer, size: _library.library().cridcalc_run_summary_text(
        ctypes.byref(counts), ctypes.byref(settings), int(step_performed), buffer, size))
    readout = "multi" if settings.readout_mode == READOUT_CODES["multi"] else "single"
    return Summary(bool(step_performed), readout, counts.fitted, counts.with_jumps, counts.with_spikes,
                   counts.no_good_sample, counts.nan_results, counts.no_usable_err, text)


def settings_warning(settings: _library.Settings, reads: int) -> List[str]:
    """The library's warning about settings for ``reads`` reads, if any."""
    text = _library.text_of(lambda buffer, size: _library.library().cridcalc_settings_warning(
        ctypes.byref(settings), reads, buffer, size))
    return [text] if text else []


@dataclasses.dataclass(repr=False)
class Result:
    """What the step wrote.

    Attributes
    ----------
    sci : ndarray, float32, shape (nrows, ncols)
        The fitted slope: counts when the data are in counts (the rate
        times ``time``), counts per second for ``units='rate'``. `rate`
        gives counts per second in both units.
    err : ndarray, float32, shape (nrows, ncols)
        The slope's sigma, in the same unit. 0 for a pixel with samples
        but no usable uncertainty (every ``err`` of its good samples 0).
    dq : ndarray, int16, shape (nrows, ncols)
        Each pixel's result flags.
    samp : ndarray, int16, shape (nrows, ncols)
        The number of good samples (those with no flag), whether or not
        their uncertainty let them weigh in the fit.
    time : ndarray, float32, shape (nrows, ncols)
        The stitched time of the last good sample: its time less the time
        spans of the samples stitched out before it (jumps, forced
        rejections). In counts, ``sci`` is the slope times this time.
    sample_dq : ndarray, int16, shape (nreads, nrows, ncols)
        Every sample's flag word after the step, in time order, with
        `SPIKE_FLAG` and `CR_FLAG` (from the jump to the last read) added.
    threshold : float
        The rejection threshold used (4 when 0 was given; 4.5 for
        ``method='optimal'``).
    step_performed : bool
        False when the readout mode skipped the step; the five planes are
        then 0 and ``sample_dq`` equals the input dq.
    messages : tuple of str
        The library's messages, as it gave them.
    options : dict
        The settings of the run, as keyword arguments of `fit`.
    exposure : Exposure or None
        For a result read from a result file, the file's exposure; None
        for a result of `fit`, which keeps none of its inputs.
    var_poisson, var_rnoise : ndarray, float32, shape (nrows, ncols), or None
        The two parts of ``err`` squared that ``method='optimal'`` reports:
        from the pixel's own signal (shot noise) and from the read noise,
        in the unit of ``err`` squared. 0 for the exact method, which does
        not split its variance; None for a result file without them.
    input : str or None
        The exposure file fitted, when known (`Exposure.fit` of an exposure
        read from a file): saved files name it in CRINFILE and HISTORY.
    """

    sci: np.ndarray
    err: np.ndarray
    dq: np.ndarray
    samp: np.ndarray
    time: np.ndarray
    sample_dq: Planes
    threshold: float
    step_performed: bool
    messages: Tuple[str, ...]
    options: Dict[str, Any] = dataclasses.field(default_factory=dict)
    exposure: Optional[Exposure] = None
    var_poisson: Optional[np.ndarray] = None
    var_rnoise: Optional[np.ndarray] = None
    input: Optional[str] = None

    def __post_init__(self) -> None:
        if not self.options and self.exposure is not None:
            self.options = dict(self.exposure.options)

    @property
    def shape(self) -> Tuple[int, ...]:
        """(nreads, nrows, ncols) of the exposure fitted."""
        return self.sample_dq.shape

    @property
    def rate(self) -> np.ndarray:
        """The slope in counts per second, in either unit: ``sci`` itself
        for rates; for counts ``sci / time``, 0 where ``time`` is 0 (a pixel
        without a good sample)."""
        return self._per_second(self.sci)

    @property
    def rate_err(self) -> np.ndarray:
        """The sigma of `rate`, in counts per second."""
        return self._per_second(self.err)

    def _per_second(self, plane: np.ndarray) -> np.ndarray:
        if self.options.get("units", "counts") == "rate":
            return plane
        timed = self.time != 0
        return np.where(timed, plane / np.where(timed, self.time, np.float32(1)), np.float32(0))

    def summary(self) -> Summary:
        """The counts that ``cridcalc run`` prints for a run, counted by the
        library, with its line as ``str()``. Computes a lazy result, block
        by block."""
        settings = Options(**self.options).settings()
        counts = _library.RunCounts()
        for planes in _count_blocks(self):
            _add_counts(planes, settings, bool(self.step_performed), counts)
        return summary_of(counts, settings, bool(self.step_performed))

    def compute(self) -> "Result":
        """The result with every plane as a numpy array: lazy planes
        (`cridcalc.dask.fit`) computed together, numpy ones as they are."""
        names = tuple(name for name in ("sci", "err", "dq", "samp", "time", "sample_dq") + VARIANCE_PLANES
                      if getattr(self, name) is not None)
        planes = _computed(*(getattr(self, name) for name in names))
        return dataclasses.replace(self, **{name: np.asarray(plane) for name, plane in zip(names, planes)})

    def save(self, path: Union[str, "os.PathLike[str]"], sci: Optional[ArrayLike] = None,
             err: Optional[ArrayLike] = None, time: Optional[ArrayLike] = None, *, overwrite: bool = False,
             compress: bool = False, header: Any = None) -> None:
        """Writes a result file as ``cridcalc run`` writes one: the settings
        and result keywords, the provenance (DATE, CREATOR, HISTORY, and
        CRINFILE when `input` is known), the five result planes (with
        ``method='optimal'`` VAR_POISSON and VAR_RNOISE after them), then the
        reads with the flags as the step left them (``sample_dq``).

        ``sci``, ``err`` and ``time`` are the arrays that were fitted (as
        given to `fit`, broadcasting included); a result read from a file
        has them in its exposure. ``header`` (an astropy ``Header`` or a
        mapping of keywords) goes to the primary header, all but what the
        writer puts there itself. The file is written atomically; an
        existing one is kept unless ``overwrite``; ``compress`` writes the
        image extensions tile-compressed, losslessly, as ``cridcalc run
        --compress`` does.
        """
        from ._files import _write_result

        _write_result(self, path, sci, err, time, overwrite, header, "save", compress)

    def to_hdulist(self, sci: Optional[ArrayLike] = None, err: Optional[ArrayLike] = None,
                   time: Optional[ArrayLike] = None, *, header: Any = None) -> Any:
        """The result file that `save` writes, as an astropy ``HDUList``
        held in memory (needs astropy)."""
        from ._files import _result_hdulist

        return _result_hdulist(self, sci, err, time, header)

    def __repr__(self) -> str:
        counts = "lazy planes: summary() computes them" if _is_lazy(self.sci) else str(self.summary())
        return (f"Result(shape={self.shape}, threshold={self.threshold:g}, step_performed={self.step_performed}, "
                f"{counts}, messages={self.messages})")


COUNTED = ("sci", "err", "samp", "sample_dq")


def _count_blocks(result: Result) -> List[Tuple[np.ndarray, ...]]:
    """The planes that a count reads, whole, or block by block (computed)
    where they are dask arrays."""
    planes = [getattr(result, name) for name in COUNTED]
    if not hasattr(planes[0], "to_delayed"):
        return [tuple(np.asarray(plane) for plane in planes)]
    import dask

    import dask.array as da

    lazy = [da.asarray(plane) for plane in planes]
    lazy[-1] = lazy[-1].rechunk((lazy[-1].shape[0],) + lazy[0].chunks)
    lazy[1:3] = [plane.rechunk(lazy[0].chunks) for plane in lazy[1:3]]
    blocks = [plane.to_delayed().ravel() for plane in lazy]
    return list(dask.compute(*(tuple(block[i] for block in blocks) for i in range(len(blocks[0])))))


def _add_counts(planes: Tuple[np.ndarray, ...], settings: _library.Settings, step_performed: bool,
                counts: _library.RunCounts) -> None:
    # Blocks sent between processes may arrive unaligned: such are copied.
    sci, err, samp, sample_dq = (_library_layout(np.asarray(plane), dtype) for plane, dtype in
                                 zip(planes, (np.float32, np.float32, np.int16, np.int16)))
    shape = _library.Shape(*sample_dq.shape)
    outputs = _library.Outputs(_array2(sci), _array2(err), _library.Array2(), _array2(samp), _library.Array2(),
                               _array3(sample_dq))
    outcome = _library.Outcome()
    _library.library().cridcalc_count_results(ctypes.byref(shape), ctypes.byref(settings), int(step_performed),
                                              ctypes.byref(outputs), ctypes.byref(counts), ctypes.byref(outcome))
    if outcome.status != _library.OK:
        raise _refusal(outcome)


def _is_lazy(array: Any) -> bool:
    return not isinstance(array, np.ndarray)


def _computed(*values: Any) -> Tuple[Any, ...]:
    """``values`` with any dask collection among them computed, all at once."""
    if not any(_is_lazy(value) and hasattr(value, "dask") for value in values):
        return values
    import dask

    return dask.compute(*values)


class Samples(NamedTuple):
    """An exposure's arrays in the layout the interface takes: native
    float32 and int16, aligned, each of the full (nreads, nrows, ncols)
    shape, broadcast ones with zero strides."""

    sci: np.ndarray
    err: np.ndarray
    dq: np.ndarray
    time: np.ndarray


def _is_quantity(data: Any) -> bool:
    return type(data).__module__.startswith("astropy.units") and hasattr(data, "unit")


def _plain(name: str, data: Any) -> Any:
    """``data`` without what numpy would drop silently: a Quantity time in
    seconds, a dimensionless Quantity as its values; a mask or any other
    unit refused."""
    if isinstance(data, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array, whose mask fit would ignore: pass the values "
                        f"({name}.filled() or .data) and the mask as dq, for example "
                        f"dq=np.where({name}.mask, flag, 0)")
    if not _is_quantity(data):
        return data
    import astropy.units as u

    if name != "time" and data.unit == u.count:
        return data.value
    try:
        return data.to_value(u.s if name == "time" else u.dimensionless_unscaled)
    except u.UnitConversionError:
        what = "a time" if name == "time" else "counts or dimensionless"
        raise ValueError(f"{name} is a Quantity in {data.unit}, but it must be {what}") from None


def _as_real(name: str, data: ArrayLike) -> np.ndarray:
    """``data`` as an array, which must hold real numbers."""
    array = np.asarray(_plain(name, data))
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    return array


def _as_flags(data: ArrayLike) -> np.ndarray:
    if _is_quantity(data):
        raise TypeError("dq must hold integer flag words, not a Quantity")
    array = np.asarray(_plain("dq", data))
    if array.dtype.kind not in "iu":
        raise TypeError(f"dq must hold integers (16-bit flag words), not {array.dtype}")
    return array


def _library_layout(array: np.ndarray, dtype: type) -> np.ndarray:
    """``array`` as ``dtype`` in a layout the interface takes (native byte
    order, aligned); a copy only when it is not already one."""
    if array.dtype == dtype and array.flags.aligned:
        return array
    return array.astype(dtype)


def _flag_words(array: np.ndarray) -> np.ndarray:
    """The flag words as int16. Values 32768 to 65535 (a uint16 dq plane, as
    FITS files often hold them) are the same 16 bits as their int16 reading."""
    if array.dtype.itemsize > 2 and array.size:
        low, high = int(array.min()), int(array.max())
        if low < -32768 or high > 65535:
            raise ValueError(f"dq values must fit 16-bit flag words (-32768 to 65535); found {low} to {high}")
    if array.dtype.itemsize == 2 and array.dtype.isnative and array.flags.aligned:
        return array.view(np.int16)
    return array.astype(np.int16)


def _per_read(time: np.ndarray, reads: int) -> np.ndarray:
    """A 1-D ``time`` holds one time per read: as (nreads, 1, 1), which
    broadcasts over the pixels."""
    if time.ndim != 1:
        return time
    if len(time) not in (1, reads):
        raise ValueError(f"time of shape {time.shape} holds one time per read, but sci has {reads} reads")
    return time.reshape(-1, 1, 1)


def _broadcast(name: str, array: np.ndarray, shape: Tuple[int, ...]) -> np.ndarray:
    try:
        return np.broadcast_to(array, shape)
    except ValueError:
        raise ValueError(f"{name} of shape {array.shape} does not broadcast to the shape of sci "
                         f"(nreads, nrows, ncols) {shape}") from None


def _shape_of(sci: np.ndarray) -> Tuple[int, ...]:
    if sci.ndim != 3:
        raise ValueError(f"sci must have 3 axes (nreads, nrows, ncols), not {sci.ndim}: shape {sci.shape}")
    return sci.shape


def _prepared(sci: ArrayLike, err: ArrayLike, dq: Optional[ArrayLike], time: ArrayLike) -> Samples:
    """The arrays checked, converted while still small, then broadcast to
    the shape of ``sci``."""
    sci = _library_layout(_as_real("sci", sci), np.float32)
    shape = _shape_of(sci)
    err = _library_layout(_as_real("err", err), np.float32)
    flags = np.zeros((), np.int16) if dq is None else _flag_words(_as_flags(dq))
    return Samples(sci, _broadcast("err", err, shape), _broadcast("dq", flags, shape), prepared_time(time, shape))


def prepared_time(time: ArrayLike, shape: Tuple[int, ...]) -> np.ndarray:
    """``time`` as float32, broadcast to ``shape`` (a 1-D one per read)."""
    return _broadcast("time", _per_read(_library_layout(_as_real("time", time), np.float32), shape[0]), shape)


def _fitted_inputs(result: Result, sci: Optional[ArrayLike], err: Optional[ArrayLike], time: Optional[ArrayLike],
                   use: str) -> Tuple[ArrayLike, ArrayLike, ArrayLike]:
    """The fitted sci, err and time that a method of ``result`` needs: the
    arrays given, or those of the file the result was read from."""
    if sci is None and err is None and time is None and result.exposure is not None:
        return result.exposure.sci, result.exposure.err, result.exposure.time
    if sci is None or err is None or time is None:
        raise TypeError(f"{use} needs sci, err and time, the arrays that were fitted: a Result of fit keeps none "
                        "of its inputs")
    if np.shape(sci) != result.shape:
        raise ValueError(f"sci has shape {np.shape(sci)}, but the result is of an exposure of shape {result.shape}")
    return sci, err, time


def _decreasing_time(time: np.ndarray) -> bool:
    """Whether the last read's time is earlier than the zeroth read's in
    some pixel; broadcast axes are compared once."""
    compact = time[tuple(slice(0, 1) if stride == 0 else slice(None) for stride in time.strides)]
    return time.shape[0] > 1 and bool(np.any(compact[-1] < compact[0]))


def warnings_before(reads: int, options: Options) -> List[str]:
    """What fitting ``reads`` reads with these settings will surely get
    wrong, in the library's words."""
    return settings_warning(options.settings(), reads)


FITS_ORDER_HINT = ("time decreases from index 0 to the last read: the read axis is probably in FITS order (the last "
                   "read first); fit takes index 0 as the zeroth read, so pass each array reversed, a[::-1]")


def _array3(array: np.ndarray) -> _library.Array3:
    return _library.Array3(array.ctypes.data, array.strides)


def _array2(array: np.ndarray) -> _library.Array2:
    return _library.Array2(array.ctypes.data, array.strides)


def _refusal(outcome: _library.Outcome, time: Optional[np.ndarray] = None) -> Exception:
    """The library's refusal as an exception, with its text; a time that
    does not increase because the reads are in FITS order says so."""
    text = outcome.text.decode("utf-8", "replace")
    if not text:
        text = _library.library().cridcalc_arrays_strerror(outcome.status).decode("utf-8", "replace")
    if outcome.status == _library.E_INPUT and time is not None and _decreasing_time(time):
        text = f"{text}: {FITS_ORDER_HINT}"
    if outcome.status == _library.E_NO_MEMORY:
        return MemoryError(text)
    return ValueError(text)


PLANE_TYPES = (("sci", np.float32), ("err", np.float32), ("dq", np.int16), ("samp", np.int16), ("time", np.float32))
# The extra outputs: float32 planes beside the five.
VARIANCE_PLANES = ("var_poisson", "var_rnoise")


def options_of(function: str, options: Dict[str, Any]) -> Options:
    """The settings given to ``function`` as keyword arguments, checked."""
    known = {field.name for field in dataclasses.fields(Options)}
    unknown = sorted(set(options) - known)
    if unknown:
        raise TypeError(f"{function}() got an unexpected keyword argument {unknown[0]!r}")
    return Options(**options)


def _run(samples: Samples, options: Options, threads: Optional[int] = None) -> Result:
    """Runs the interface on arrays already in its layout, on ``threads``
    threads (None: the library's default); the library's messages are in
    the result, reported by the caller."""
    reads, rows, cols = samples.sci.shape
    planes: Dict[str, Any] = {name: np.empty((rows, cols), dtype) for name, dtype in PLANE_TYPES}
    planes.update((name, np.empty((rows, cols), np.float32)) for name in VARIANCE_PLANES)
    sample_dq = np.empty((reads, rows, cols), np.int16)
    inputs = _library.Inputs(*(_array3(array) for array in samples))
    outputs = _library.Outputs(*(_array2(planes[name]) for name, _ in PLANE_TYPES), _array3(sample_dq))
    extra = _library.ExtraOutputs(ctypes.sizeof(_library.ExtraOutputs), *(_array2(planes[name]) for name in VARIANCE_PLANES))
    messages: List[str] = []
    on_message = _library.MessageFunction(lambda text, warning, user: messages.append(text.decode(errors="replace")))
    outcome = _library.Outcome()
    _library.library().cridcalc_fit_arrays_extra(
        ctypes.byref(_library.Shape(reads, rows, cols)), ctypes.byref(inputs), ctypes.byref(options.settings()),
        ctypes.byref(outputs), ctypes.byref(extra), _thread_count(threads), on_message, None, ctypes.byref(outcome))
    if outcome.status != _library.OK:
        raise _refusal(outcome, samples.time)
    return Result(sample_dq=sample_dq, threshold=float(outcome.threshold_used),
                  step_performed=bool(outcome.step_performed), messages=tuple(messages),
                  options=dataclasses.asdict(options), **planes)


def clean_messages(texts: Tuple[str, ...]) -> Tuple[List[str], List[str]]:
    """The library's lines as messages: (informational, warnings), each
    without the leading spaces, the warning prefix, the newline or a
    closing ';', and a line continued on the next joined to it (a line
    continues when it does not end in ';')."""
    infos: List[str] = []
    warned: List[str] = []
    pending = ""
    for text in texts:
        if text.startswith(WARNING_PREFIX):
            warned.append(text[len(WARNING_PREFIX):].strip().rstrip(";"))
            continue
        pending = f"{pending} {text.strip()}" if pending else text.strip()
        if pending.endswith(";"):
            infos.append(pending.rstrip(";"))
            pending = ""
    return infos + ([pending] if pending else []), warned


def report(messages: Tuple[str, ...], found: List[str], stacklevel: int) -> None:
    """The library's informational lines to the logger, its warnings and
    the ``found`` ones as one UserWarning each."""
    infos, warned = clean_messages(messages)
    for text in infos:
        logger.info(text)
    for text in found + warned:
        warnings.warn(text, UserWarning, stacklevel=stacklevel + 1)


_threads_warned = False


def _warn_of_thread_environment() -> None:
    """The library's warning about CRIDCALC_NUM_THREADS, once per process."""
    global _threads_warned
    if _threads_warned:
        return
    text = _library.text_of(lambda buffer, size: _library.library().cridcalc_threads_warning(buffer, size))
    if text:
        _threads_warned = True
        warnings.warn(text, UserWarning, stacklevel=4)


def _thread_count(threads: Optional[int]) -> int:
    """The interface's thread argument: 0 for the library's default, else
    a count from 1 to the library's largest, checked before it could wrap
    in the interface's 32-bit argument."""
    if threads is None:
        _warn_of_thread_environment()
        return 0
    count = _integer("threads", threads)
    if not 1 <= count <= _library.MAX_THREADS:
        raise ValueError(f"threads must be None or from 1 to {_library.MAX_THREADS}, not {count}")
    return count


def fit(sci: ArrayLike, err: ArrayLike, dq: Optional[ArrayLike], time: ArrayLike, *, units: str = "counts",
        threshold: float = 0.0, reject_first: int = 0, zread_switch: bool = False, zread_time: float = 0.0,
        readout_mode: str = "multi", method: str = "exact", read_noise: float = 0.0, gain: float = 1.0,
        threads: Optional[int] = None) -> Result:
    """Runs the CRIDCALC step: per pixel, a weighted least-squares line fit
    of the ramp of samples, with spikes and cosmic-ray jumps rejected.

    Parameters
    ----------
    sci : array_like, real, shape (nreads, nrows, ncols)
        Accumulated signal, counts or a count rate (``units='rate'``).
    err : array_like, real
        Its uncertainty, in the same unit: a scalar or any array that
        broadcasts to the shape of ``sci``.
    dq : array_like, integer, or None
        The 16-bit flag word of each sample, broadcast like ``err``; None
        sets no flag. Any integer dtype whose values lie in -32768 to
        65535; values from 32768 up are taken as the same 16 bits (so a
        uint16 dq plane passes as it is).
    time : array_like, real
        The time of each sample (s): shape (nreads,), one time per read,
        or any array that broadcasts to the shape of ``sci``.
    units : {'counts', 'rate'}
        Units of ``sci`` and ``err``. Rates are multiplied by each
        sample's time for the fit.
    threshold : real
        Rejection threshold in sigma, 0 or above; 0 selects the default, 4
        (4.5 for ``method='optimal'``).
    reject_first : int
        Samples 1 to ``reject_first`` after the zeroth read are rejected in
        every pixel; 0 to 32767.
    zread_switch : bool
        A pixel whose first read after the zeroth read carries
        `ZREAD_TRIGGER_FLAG`, and whose zeroth read carries no flag outside
        `PASS_FLAGS`, takes the zeroth read's values as its result.
    zread_time : real
        The time written for such a pixel.
    readout_mode : {'multi', 'single'}
        'single' skips the step (with a UserWarning).
    method : {'exact', 'optimal'}
        'exact', the default, is the library's own step, bit for bit.
        'optimal' fits the differences of successive reads by generalized
        least squares with their covariance (read noise and the pixel's
        shot noise), finds jumps and outlying reads of either sign, leaves
        out every flagged read whatever it holds, and splits the variance
        into ``Result.var_poisson`` and ``Result.var_rnoise``
        (docs/methods.md says when to choose which).
    read_noise : real
        For 'optimal': the read noise per read, counts; 0 takes each
        pixel's ``err`` of its zeroth read.
    gain : real
        For 'optimal': electrons per count, above 0.
    threads : int or None
        Threads the library fits the exposure on: None for its default
        (the environment variable ``CRIDCALC_NUM_THREADS``, else every core
        this process may use), 1 for the calling thread alone. The results
        are the same bits for every count.

    Returns
    -------
    Result
        Planes of shape (nrows, ncols) and ``sample_dq`` of shape
        (nreads, nrows, ncols), in time order.

    Raises
    ------
    TypeError
        An array of the wrong kind (not real, or ``dq`` not integer), or
        a setting of the wrong type (named in the text).
    ValueError
        Shapes that do not broadcast, or what the library refuses, in its
        words: a setting outside its allowed values (named with the value
        given), samples with no meaning (a time that is not finite or not
        increasing along the reads, said to be probably in FITS order when
        it decreases; a negative ``err``), an exposure of no reads, rows or
        columns, more than 32767 reads, or one read with ``zread_switch``;
        nothing is computed then.

    Warns
    -----
    UserWarning
        A skipped step; ``reject_first`` that leaves no sample to fit.

    Notes
    -----
    Read order: the read axis is in TIME ORDER, index 0 is the zeroth read,
    the earliest. The FITS files of the ``cridcalc`` tool (EXTVER 1 is the
    last read) and the IDL routine (group 0 is the last read) number their
    groups the other way.

    Arrays are converted to float32 (int16 for ``dq``) before they are
    broadcast, and an aligned array of that type, of any strides, is used
    as it is: broadcasting costs no memory. The inputs are never modified
    and the result keeps none of them. The library's settings report goes
    to the logger ``'cridcalc'`` at INFO, one record per message; all its
    lines, as it gave them, are in ``Result.messages``. The call releases
    the GIL; calls from several threads run in parallel, each with exactly
    its serial result.
    """
    options = Options(units, threshold, reject_first, zread_switch, zread_time, readout_mode, method, read_noise, gain)
    samples = _prepared(sci, err, dq, time)
    found = warnings_before(samples.sci.shape[0], options)
    result = _run(samples, options, threads)
    report(result.messages, found, stacklevel=2)
    return result
