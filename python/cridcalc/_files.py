"""Exposure and result files of the ``cridcalc`` tool, through the file layer
that the tool itself uses (libcridcalc_files, include/cridcalc/files.h): one
reading of what a valid file is, one set of refusals, the same bits.

The layer reads the per-read layout (SCI, ERR, DQ, TIME per read, EXTVER 1
the last read) and cubes (one 3-D image per plane; TIME also as one value
per read), with planes stored tile-compressed, scaled or as integers, and
gzip-compressed files. Writers use the per-read layout.
"""
from __future__ import annotations

import ctypes
import dataclasses
import io
import logging
import mmap
import os
import tempfile
import threading
from typing import Any, Dict, List, Optional, Tuple, Type, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _constants as C
from . import _library
from ._fit import PLANE_TYPES, Exposure, Options, Planes, Result, Summary, _fitted_inputs, _flag_words, _prepared
from ._fit import _refusal as _fit_refusal
from ._fit import _thread_count, options_of, report, settings_warning, summary_of, warnings_before
from ._planes import PlaneStack

logger = logging.getLogger("cridcalc")

LIBRARY_NAME = "libcridcalc_files.so"
LIBRARY_VARIABLE = "CRIDCALC_FILES_LIBRARY"

OK = C.CRIDCALC_FILES_OK
TEXT_SIZE = C.CRIDCALC_FILES_TEXT_SIZE
BEFORE_STEP = C.CRIDCALC_FILE_BEFORE_STEP

# CRIDCALC_FILE_HAS_* bits, by the option of `fit` each setting is.
GIVEN_BITS = {"readout_mode": C.CRIDCALC_FILE_HAS_READMODE, "units": C.CRIDCALC_FILE_HAS_UNITS,
              "threshold": C.CRIDCALC_FILE_HAS_THRESHOLD, "reject_first": C.CRIDCALC_FILE_HAS_REJECT_FIRST,
              "zread_switch": C.CRIDCALC_FILE_HAS_ZREAD_SWITCH, "zread_time": C.CRIDCALC_FILE_HAS_ZREAD_TIME,
              "method": C.CRIDCALC_FILE_HAS_METHOD, "read_noise": C.CRIDCALC_FILE_HAS_READ_NOISE,
              "gain": C.CRIDCALC_FILE_HAS_GAIN}
ALL_GIVEN = (1 << len(C.SETTINGS)) - 1  # CRIDCALC_FILE_HAS_ALL: a bit for each setting

# Planes, with their element types.
READ_PLANES = (("sci", C.CRIDCALC_FILE_SCI, np.float32), ("err", C.CRIDCALC_FILE_ERR, np.float32),
               ("dq", C.CRIDCALC_FILE_DQ, np.int16), ("time", C.CRIDCALC_FILE_TIME, np.float32))
RESULT_PLANES = (("sci", C.CRIDCALC_FILE_RESULT_SCI, np.float32), ("err", C.CRIDCALC_FILE_RESULT_ERR, np.float32),
                 ("dq", C.CRIDCALC_FILE_RESULT_DQ, np.int16), ("samp", C.CRIDCALC_FILE_RESULT_SAMP, np.int16),
                 ("time", C.CRIDCALC_FILE_RESULT_TIME, np.float32))
# The optimal method's, after the five.
VARIANCE_PLANES = (("var_poisson", C.CRIDCALC_FILE_VAR_POISSON), ("var_rnoise", C.CRIDCALC_FILE_VAR_RNOISE))

# The truth of a simulation (``cridcalc simulate``): the reads of the jump
# and of the spike as the layer turns them into time order (-1 for none).
TRUTH_PLANES = (("rate", C.CRIDCALC_FILE_TRUE_RATE, np.float32), ("jump_read", C.CRIDCALC_FILE_JUMP_INDEX, np.int16),
                ("jump_size", C.CRIDCALC_FILE_JUMP_SIZE, np.float32),
                ("spike_read", C.CRIDCALC_FILE_SPIKE_INDEX, np.int16),
                ("spike_size", C.CRIDCALC_FILE_SPIKE_SIZE, np.float32))

PathLike = Union[str, "os.PathLike[str]"]


class Outcome(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int32), ("text", ctypes.c_char * TEXT_SIZE)]


class FileInfo(ctypes.Structure):
    _fields_ = [("shape", _library.Shape), ("settings", _library.Settings), ("settings_given", ctypes.c_uint32),
                ("cube", ctypes.c_int32), ("processed", ctypes.c_int32), ("has_results", ctypes.c_int32),
                ("has_truth", ctypes.c_int32), ("step_performed", ctypes.c_int32)]


class RunRequest(ctypes.Structure):
    _fields_ = [("inp", ctypes.c_char_p), ("out", ctypes.c_char_p), ("overrides", _library.Settings),
                ("overrides_given", ctypes.c_uint32), ("overwrite", ctypes.c_int32), ("reprocess", ctypes.c_int32),
                ("read_threads", ctypes.c_int32), ("threads", ctypes.c_int32), ("compress", ctypes.c_int32)]


class RunSummary(ctypes.Structure):
    _fields_ = [("shape", _library.Shape), ("settings", _library.Settings), ("threshold_used", ctypes.c_float),
                ("step_performed", ctypes.c_int32), ("counts", _library.RunCounts), ("step_seconds", ctypes.c_double)]


class PlanePlace(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_int64), ("element", ctypes.c_int32)]


class SaveRequest(ctypes.Structure):
    _fields_ = [("path", ctypes.c_char_p), ("overwrite", ctypes.c_int32), ("input", ctypes.c_char_p),
                ("cards", ctypes.c_char_p), ("card_count", ctypes.c_int64),
                ("variances", ctypes.POINTER(_library.ExtraOutputs))]


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    P = ctypes.POINTER
    signatures = {
        "cridcalc_file_open": [ctypes.c_char_p, ctypes.c_uint32, P(ctypes.c_void_p), P(FileInfo), P(Outcome)],
        "cridcalc_file_read_rows": [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64,
                                    ctypes.c_void_p, ctypes.c_ssize_t, P(Outcome)],
        "cridcalc_file_plane_place_of": [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, P(PlanePlace), P(Outcome)],
        "cridcalc_file_content": [ctypes.c_void_p, P(ctypes.c_int64)],
        "cridcalc_file_read_times": [ctypes.c_void_p, ctypes.c_void_p],
        "cridcalc_file_run": [P(RunRequest), _library.MessageFunction, ctypes.c_void_p, P(RunSummary), P(Outcome)],
        "cridcalc_file_write_exposure": [ctypes.c_char_p, ctypes.c_int32, P(_library.Shape), P(_library.Settings),
                                         ctypes.c_uint32, P(_library.Inputs), P(Outcome)],
        "cridcalc_file_last_error": [ctypes.c_void_p, P(Outcome)],
        "cridcalc_file_save_result": [P(SaveRequest), P(_library.Shape), P(_library.Settings), P(_library.Inputs),
                                      P(_library.Outputs), ctypes.c_int32, P(Outcome)],
    }
    for name, arguments in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = ctypes.c_int32, arguments
    lib.cridcalc_file_close.restype, lib.cridcalc_file_close.argtypes = None, [ctypes.c_void_p]
    return lib


_loaded: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded file layer, loaded on first use."""
    global _loaded
    if _loaded is None:
        _loaded = _declare(_library.load(LIBRARY_NAME, LIBRARY_VARIABLE))
    return _loaded


# The exception of each of the layer's status codes; ValueError for the rest.
EXCEPTIONS: Dict[int, Type[Exception]] = {
    C.CRIDCALC_FILES_E_NO_MEMORY: MemoryError,
    C.CRIDCALC_FILES_E_NOT_FOUND: FileNotFoundError,
    C.CRIDCALC_FILES_E_IS_FOLDER: IsADirectoryError,
    C.CRIDCALC_FILES_E_PERMISSION: PermissionError,
    C.CRIDCALC_FILES_E_EXISTS: FileExistsError,
    C.CRIDCALC_FILES_E_RESOURCES: RuntimeError,  # as threading's own "can't start new thread"
}

# What a Python caller can do about a refusal: the argument that answers it.
HINTS = {
    C.CRIDCALC_FILES_E_EXISTS: " (pass overwrite=True to replace it)",
    C.CRIDCALC_FILES_E_PROCESSED: "; pass reprocess=True to drop its results and fit its reads again",
    C.CRIDCALC_FILES_E_UNITS: "; pass units='counts' or units='rate'",
}


def _refusal(outcome: Outcome) -> Exception:
    """The layer's refusal as the exception its status code stands for."""
    text = outcome.text.decode("utf-8", "replace") + HINTS.get(outcome.status, "")
    return EXCEPTIONS.get(outcome.status, ValueError)(text)


def _checked(status: int, outcome: Outcome) -> None:
    if status != OK:
        raise _refusal(outcome)


def _encoded(path: PathLike) -> bytes:
    return os.fsencode(os.fspath(path))


# Settings: the options of `fit` and the interface's codes.

def _options(settings: _library.Settings, given: int) -> Dict[str, Any]:
    """The header's settings as options of `fit`; those it lacks left out."""
    values = {
        "readout_mode": "multi" if settings.readout_mode == C.MULTI_SAMPLE_MODE else "single",
        "units": "rate" if settings.data_units == C.UNITS_RATE else "counts",
        "threshold": float(settings.reject_threshold),
        "reject_first": int(settings.reject_first),
        "zread_switch": settings.zread_switch == 1,
        "zread_time": float(settings.zread_time),
        "method": "optimal" if settings.method == C.CRIDCALC_METHOD_OPTIMAL else "exact",
        "read_noise": float(settings.read_noise),
        "gain": float(settings.gain),
    }
    return {name: value for name, value in values.items() if given & GIVEN_BITS[name]}


def _settings(options: Dict[str, Any], function: str = "write_exposure") -> Tuple[_library.Settings, int]:
    """Options of `fit` given to ``function``, checked, as the interface's
    settings and the bits of those given."""
    given = 0
    for name in options:
        given |= GIVEN_BITS.get(name, 0)
    return options_of(function, options).settings(), given


class _OpenFile:
    """An open file of the layer, serving one thread at a time, closed with
    `close` (or when no longer referenced). Planes stored plainly are
    reached through one read-only mapping of the file's content, the bytes
    of this one opening."""

    def __init__(self, path: PathLike, flags: int = 0) -> None:
        self.path = os.fspath(path)
        self.handle: Optional[ctypes.c_void_p] = ctypes.c_void_p()
        self.info = FileInfo()
        self.lock = threading.Lock()
        self._content: Optional[mmap.mmap] = None
        outcome = Outcome()
        _checked(library().cridcalc_file_open(_encoded(path), flags, ctypes.byref(self.handle),
                                              ctypes.byref(self.info), ctypes.byref(outcome)), outcome)

    def close(self) -> None:
        with self.lock:
            if self.handle is not None:
                library().cridcalc_file_close(self.handle)
                self.handle = None

    def __del__(self) -> None:
        if getattr(self, "handle", None) is not None:
            self.close()

    def __enter__(self) -> "_OpenFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def plane_shape(self) -> Tuple[int, int]:
        return self.info.shape.rows, self.info.shape.cols

    def rows_into(self, data: np.ndarray, plane: int, read: int = 0, row0: int = 0) -> None:
        outcome = Outcome()
        with self.lock:
            if self.handle is None:
                raise ValueError(f"{self.path}: the file was closed")
            status = library().cridcalc_file_read_rows(self.handle, plane, read, row0, data.shape[0],
                                                       data.ctypes.data, data.strides[0], ctypes.byref(outcome))
        _checked(status, outcome)

    def plane(self, plane: int, dtype: Any, read: int = 0) -> np.ndarray:
        data = np.empty(self.plane_shape, dtype)
        self.rows_into(data, plane, read)
        return data

    def read_times(self) -> Optional[np.ndarray]:
        """The times of the reads when TIME holds one value per read."""
        times = np.empty(self.info.shape.reads, np.float32)
        return times if library().cridcalc_file_read_times(self.handle, times.ctypes.data) else None

    def _mapping(self) -> mmap.mmap:
        if self._content is None:
            size = ctypes.c_int64()
            descriptor = library().cridcalc_file_content(self.handle, ctypes.byref(size))
            self._content = mmap.mmap(descriptor, size.value, prot=mmap.PROT_READ)
        return self._content

    def place(self, plane: int, read: int = 0) -> int:
        """Where the plane's values lie in the content, -1 when the file
        does not store it plainly."""
        place, outcome = PlanePlace(), Outcome()
        _checked(library().cridcalc_file_plane_place_of(self.handle, plane, read, ctypes.byref(place),
                                                        ctypes.byref(outcome)), outcome)
        return int(place.offset)

    def mapped(self, plane: int, dtype: Any, read: int = 0) -> Optional[np.ndarray]:
        """The plane as stored, mapped (read-only, big-endian), or None when
        the file does not store it plainly."""
        offset = self.place(plane, read)
        if offset < 0:
            return None
        return np.ndarray(self.plane_shape, np.dtype(dtype).newbyteorder(">"), self._mapping(), offset)

    def stack(self, plane: int, dtype: Any, memmap: bool) -> Planes:
        """Every read's plane, time order: in memory, mapped onto the file
        as one array (when every read is stored plainly and each lies as
        far from the one before as the first two do, as writers lay them
        out), or else read by read on demand."""
        reads, (rows, cols) = self.info.shape.reads, self.plane_shape
        if not memmap:
            cube = np.empty((reads, rows, cols), dtype)
            for k in range(reads):
                self.rows_into(cube[k], plane, k)
            return cube
        offsets = [self.place(plane, k) for k in range(reads)]
        stored = np.dtype(dtype).newbyteorder(">")
        step = offsets[1] - offsets[0] if reads > 1 else rows * cols * stored.itemsize
        if min(offsets) >= 0 and all(b - a == step for a, b in zip(offsets, offsets[1:])):
            return np.ndarray((reads, rows, cols), stored, self._mapping(), offsets[0],
                              (step, cols * stored.itemsize, stored.itemsize))
        return PlaneStack(lambda k, row0, count, into: self.rows_into(into, plane, k, row0), (reads, rows, cols),
                          dtype)


class FileRows:
    """Reads rows of one plane of a named exposure file, opening it in the
    process that reads (the first time it reads there): what a
    `PlaneStack` of `cridcalc.dask.read_exposure` pickles as."""

    picklable = True

    def __init__(self, path: str, plane: int) -> None:
        self.path, self.plane = path, plane
        self._opened: Optional[_OpenFile] = None

    def __call__(self, k: int, row0: int, rows: int, into: np.ndarray) -> None:
        if self._opened is None:
            self._opened = _OpenFile(self.path)
        self._opened.rows_into(into, self.plane, k, row0)

    def __getstate__(self) -> Dict[str, Any]:
        return {"path": self.path, "plane": self.plane}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__init__(state["path"], state["plane"])  # type: ignore[misc]


def file_stacks(path: PathLike) -> Tuple[Exposure, Dict[str, PlaneStack]]:
    """The exposure of a file (mapped, for its shape, settings and times)
    and its four planes as stacks that read the file by name."""
    exposure = _read(path)
    name = os.fsdecode(os.fspath(path))
    reads, rows, cols = exposure.shape
    stacks = {plane: PlaneStack(FileRows(name, code), (reads, rows, cols), dtype) for plane, code, dtype in READ_PLANES}
    return exposure, stacks


def _file_of(source: Any) -> Tuple[PathLike, Optional[str], Any]:
    """A path the layer opens for ``source``: a path itself, or, for an
    astropy HDUList or a file object, an unnamed file in memory that holds
    its bytes. Also the name to record as the file's, and what must live
    as long as the opening."""
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        return path, path, None
    if hasattr(source, "writeto"):
        name = source.filename() if hasattr(source, "filename") else None
        writer = source.writeto
    elif hasattr(source, "read"):
        name = getattr(source, "name", None)
        writer = lambda target: target.write(source.read())  # noqa: E731
    else:
        raise TypeError(f"read_exposure takes a path, an astropy HDUList or a file object, not "
                        f"{type(source).__name__}")
    memory = os.memfd_create("cridcalc-exposure", os.MFD_CLOEXEC)
    with os.fdopen(os.dup(memory), "wb") as target:
        writer(target)
    return f"/proc/self/fd/{memory}", name if isinstance(name, str) else None, memory


def _read(source: Any, flags: int = 0, memmap: bool = True) -> Exposure:
    path, name, memory = _file_of(source)
    try:
        opened = _OpenFile(path, flags)
    finally:
        if memory is not None:
            os.close(memory)
    info = opened.info
    planes: Dict[str, Planes] = {plane: opened.stack(code, dtype, memmap) for plane, code, dtype in READ_PLANES}
    times = opened.read_times()
    if times is not None:
        planes["time"] = times
    exposure = Exposure(planes["sci"], planes["err"], planes["dq"], planes["time"],
                        options=_options(info.settings, info.settings_given), path=name)
    if info.has_results:
        sci, err, dq, samp, time = (_result_plane(opened, code, dtype, memmap) for _, code, dtype in RESULT_PLANES)
        variances: Dict[str, np.ndarray] = {}
        if info.settings.method == C.CRIDCALC_METHOD_OPTIMAL and info.step_performed:
            variances = {name: _result_plane(opened, code, np.float32, memmap) for name, code in VARIANCE_PLANES}
        exposure.result = Result(sci, err, dq, samp, time, sample_dq=exposure.dq,
                                 threshold=float(info.settings.reject_threshold),
                                 step_performed=bool(info.step_performed), messages=(), exposure=exposure,
                                 var_poisson=variances.get("var_poisson"), var_rnoise=variances.get("var_rnoise"))
    if memmap and memory is None:  # planes in memory are fitted as they are
        exposure._from_file = (exposure._planes(), _FileFit(os.fspath(path), flags))
    if info.has_truth:
        exposure.truth = {plane: _result_plane(opened, code, dtype, memmap) for plane, code, dtype in TRUTH_PLANES}
    if not any(isinstance(plane, PlaneStack) for plane in planes.values()):
        opened.close()
    return exposure


@dataclasses.dataclass(frozen=True)
class _FileFit:
    """`fit` of an exposure file's planes, read strip by strip from the
    file by the layer (cridcalc_file_load_tile), as `run_file` reads them."""

    path: str
    flags: int

    def __call__(self, options: Options, before_step: bool, threads: Optional[int]) -> Result:
        with _OpenFile(self.path, BEFORE_STEP if before_step else self.flags) as opened:
            return _fit_tiles(opened, options, threads)


def _fit_tiles(opened: _OpenFile, options: Options, threads: Optional[int]) -> Result:
    shape = opened.info.shape
    reads, rows, cols = shape.reads, shape.rows, shape.cols
    planes: Dict[str, Any] = {name: np.empty((rows, cols), dtype) for name, dtype in PLANE_TYPES}
    sample_dq = np.empty((reads, rows, cols), np.int16)
    variances = {name: np.zeros((rows, cols), np.float32) for name, _ in VARIANCE_PLANES}  # the exact method's

    def store(tile: Any, user: Any) -> int:
        t = tile.contents
        rows_, cols_ = slice(t.row0, t.row0 + t.rows), slice(t.col0, t.col0 + t.cols)
        for name, dtype in PLANE_TYPES:
            planes[name][rows_, cols_] = _view(getattr(t.out, name), (t.rows, t.cols), dtype)
        sample_dq[:, rows_, cols_] = _view(t.out.sample_dq, (t.reads, t.rows, t.cols), np.int16)
        return 0

    messages: List[str] = []
    on_message = _library.MessageFunction(lambda text, warning, user: messages.append(text.decode(errors="replace")))
    settings, outcome = options.settings(), _library.Outcome()
    load = ctypes.cast(library().cridcalc_file_load_tile, _library.TileFunction)
    found = warnings_before(reads, options)
    with opened.lock:
        status = _library.library().cridcalc_fit_tiles_threaded(
            ctypes.byref(shape), ctypes.byref(settings), load, _library.TileFunction(store), opened.handle,
            _thread_count(threads), on_message, None, ctypes.byref(outcome))
    if status == C.CRIDCALC_ARRAYS_E_STOPPED:
        stopped = Outcome()
        library().cridcalc_file_last_error(opened.handle, ctypes.byref(stopped))
        raise _refusal(stopped)
    if status != _library.OK:
        raise _fit_refusal(outcome)
    result = Result(sample_dq=sample_dq, threshold=float(outcome.threshold_used),
                    step_performed=bool(outcome.step_performed), messages=tuple(messages),
                    options=dataclasses.asdict(options), var_poisson=variances["var_poisson"],
                    var_rnoise=variances["var_rnoise"], **planes)
    report(result.messages, found, stacklevel=4)
    return result


def _view(array: Any, shape: Tuple[int, ...], dtype: Any) -> np.ndarray:
    """The tile's array at array.data with its byte strides, as numpy sees it."""
    element = np.dtype(dtype).itemsize
    strides = tuple(array.stride[:len(shape)])
    span = element + sum((n - 1) * abs(s) for n, s in zip(shape, strides))
    first = array.data + sum((n - 1) * s for n, s in zip(shape, strides) if s < 0)
    buffer = (ctypes.c_char * span).from_address(first)
    return np.ndarray(shape, dtype, buffer, array.data - first, strides)


def _result_plane(opened: _OpenFile, code: int, dtype: Any, memmap: bool) -> np.ndarray:
    mapped = opened.mapped(code, dtype) if memmap else None
    return mapped if mapped is not None else opened.plane(code, dtype)


def read_exposure(source: Any, memmap: bool = True) -> Exposure:
    """Reads an exposure file or a result file of the ``cridcalc`` tool, in
    either layout: one image of each plane per read, or cubes.

    Parameters
    ----------
    source : str, path-like, astropy HDUList or file object
        A FITS file, or a gzip-compressed one; planes may be stored
        tile-compressed, scaled or as integers. An HDUList or a file object
        is read from a copy of its bytes in memory.
    memmap : bool
        True: no plane is read now. Planes stored plainly are mapped onto
        the file (read-only arrays of the stored big-endian values, read
        by the system as they are used); others are `PlaneStack` objects
        that read one read's plane, or some of its rows, when indexed.
        False: every plane is read into memory now, as native arrays. A
        mapped file must not be changed while its arrays are in use.

    Returns
    -------
    Exposure
        ``sci``, ``err``, ``dq``, ``time`` of shape (nreads, nrows, ncols)
        in time order (index 0 is the zeroth read: EXTVER nreads in the
        per-read layout, the first plane of a cube); a TIME of one value
        per read has shape (nreads,). ``options`` from the primary header
        (settings the header lacks are left out); ``result`` with the
        result planes of a result file, else None; ``dq`` then holds the
        flags as the step left them. DQ stored as unsigned 16-bit words is
        read as the same 16 bits. ``path``: the file's name, when it has
        one. ``truth``: for a file of ``cridcalc simulate``, its truth.
        ``fit()`` gives the bits of `fit` on the loaded arrays.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError, ValueError
        The file layer's refusal, in the words of ``cridcalc run``, the
        exception by its status code (``EXCEPTIONS``): no such file; a
        folder; not readable; not a regular file; not a FITS file; truncated or unsound
        headers; missing, duplicated or misshapen extensions; settings that
        are not known or not finite. The text names the file.
    """
    return _read(source, memmap=memmap)


def _inputs(sci: np.ndarray, err: np.ndarray, dq: np.ndarray, time: np.ndarray) -> _library.Inputs:
    return _library.Inputs(*(_library.Array3(a.ctypes.data, a.strides) for a in (sci, err, dq, time)))


def write_exposure(exposure: Exposure, path: PathLike, *, overwrite: bool = False) -> None:
    """Writes an exposure (or, when it holds a result, a result file: see
    `write_result`) in the tool's per-read layout, atomically.

    Parameters
    ----------
    exposure : Exposure
        Arrays in time order; they are written as EXTVER nreads (the zeroth
        read) down to 1 (the last read). The settings of ``options`` go to
        the primary header.
    path : str or path-like
    overwrite : bool
        Replace an existing regular file; otherwise an existing file is
        refused with FileExistsError. A folder, FIFO, device, socket or
        symbolic link at ``path`` is refused either way.
    """
    if exposure.result is not None:
        write_result(exposure.result, path, exposure.sci, exposure.err, exposure.time, overwrite=overwrite)
        return
    reads = _prepared(exposure.sci, exposure.err, exposure.dq, exposure.time)
    settings, given = _settings(exposure.options)
    outcome = Outcome()
    _checked(library().cridcalc_file_write_exposure(_encoded(path), int(overwrite), _library.Shape(*reads[0].shape),
                                                    ctypes.byref(settings), given, ctypes.byref(_inputs(*reads)),
                                                    ctypes.byref(outcome)), outcome)


# Flags of the writers' `overwrite` argument (cridcalc/files.h).
_WRITE_OVERWRITE, _WRITE_COMPRESS = C.CRIDCALC_FILE_WRITE_OVERWRITE, C.CRIDCALC_FILE_WRITE_COMPRESS


def write_result(result: Result, path: PathLike, sci: Optional[ArrayLike] = None, err: Optional[ArrayLike] = None,
                 time: Optional[ArrayLike] = None, *, overwrite: bool = False, compress: bool = False,
                 header: Any = None) -> None:
    """Writes a result file from a `Result`, in the tool's per-read layout,
    atomically: the settings used, the result keywords and the provenance
    (DATE, CREATOR, HISTORY, and CRINFILE when the result's ``input`` is
    known) in the primary header, the five result planes (EXTVER 0) and,
    for ``method='optimal'``, ``var_poisson`` and ``var_rnoise`` as
    VAR_POISSON and VAR_RNOISE after them, as a run writes them; then
    the reads that were fitted with their flags as the step left them
    (``sample_dq``). ``cridcalc inspect`` and ``quicklook`` read it as a
    result of ``cridcalc run``.

    Parameters
    ----------
    result : Result
        Of `fit`, `cridcalc.dask.fit` (computed here) or read from a file.
    path : str or path-like
    sci, err, time : array_like
        The arrays that were fitted, as given to `fit` (broadcasting
        included); a result read from a file has them in its exposure.
    overwrite : bool
        Replace an existing regular file; otherwise an existing file is
        refused with FileExistsError. A folder, FIFO, device, socket or
        symbolic link at ``path`` is refused either way.
    compress : bool
        Write the image extensions tile-compressed, losslessly (GZIP_2
        without quantization for floats, RICE_1 for integers), as
        ``cridcalc run --compress`` does.
    header : astropy Header, mapping or None
        Keywords for the primary header (OBJECT, DATE-OBS, a WCS...): all
        are kept but the structure and the keywords the writer puts there
        itself (the settings, CRSTEP, CRRESULT, DATE, CREATOR, CRINFILE).
        Needs astropy.
    """
    _write_result(result, path, sci, err, time, overwrite, header, "write_result", compress)


def _header_cards(header: Any) -> Tuple[Optional[bytes], int]:
    """The header's cards, 80 bytes each, one after another."""
    if header is None:
        return None, 0
    from astropy.io import fits

    text = fits.Header(header).tostring(sep="", endcard=False, padding=False)
    cards = text.encode("ascii", "backslashreplace")
    return cards, len(cards) // 80


def _write_result(result: Result, path: PathLike, sci: Optional[ArrayLike], err: Optional[ArrayLike],
                  time: Optional[ArrayLike], overwrite: bool, header: Any, use: str, compress: bool = False) -> None:
    """`write_result`, its refusals naming ``use``, the function called."""
    result = result.compute()
    sci, err, time = _fitted_inputs(result, sci, err, time, use)
    reads = _prepared(sci, err, result.sample_dq, time)
    settings, _ = _settings({**result.options, "threshold": float(result.threshold)})
    planes = {name: _plane_to_save(result, name, dtype) for name, _, dtype in RESULT_PLANES}
    planes["dq"], planes["samp"] = _flag_words(planes["dq"]), _flag_words(planes["samp"])
    outputs = _library.Outputs(*(_library.Array2(planes[name].ctypes.data, planes[name].strides)
                                 for name, _, _ in RESULT_PLANES), _library.Array3())
    cards, count = _header_cards(header)
    fitted = None if result.input is None else _encoded(result.input)
    flags = (_WRITE_OVERWRITE if overwrite else 0) | (_WRITE_COMPRESS if compress else 0)
    request = SaveRequest(_encoded(path), flags, fitted, cards, count, _variances(result))
    outcome = Outcome()
    _checked(library().cridcalc_file_save_result(ctypes.byref(request), _library.Shape(*reads[0].shape),
                                                 ctypes.byref(settings), ctypes.byref(_inputs(*reads)),
                                                 ctypes.byref(outputs), int(result.step_performed),
                                                 ctypes.byref(outcome)), outcome)


def _plane_to_save(result: Result, name: str, dtype: Any) -> np.ndarray:
    """One of the result's planes as the file layer reads it: of the
    exposure's rows and columns, or refused before the layer reads past it."""
    plane = np.ascontiguousarray(getattr(result, name), dtype)
    if plane.shape != result.shape[1:]:
        raise ValueError(f"{name} has shape {plane.shape}, but the result's planes are {result.shape[1:]}")
    return plane


def _variances(result: Result) -> Any:
    """The result's variance parts for the save request, or NULL where it
    has none; the file layer writes them only for the method that has them."""
    if result.var_poisson is None or result.var_rnoise is None:
        return None
    planes = [_plane_to_save(result, name, np.float32) for name, _ in VARIANCE_PLANES]
    extra = _library.ExtraOutputs(ctypes.sizeof(_library.ExtraOutputs),
                                  *(_library.Array2(plane.ctypes.data, plane.strides) for plane in planes))
    extra._planes = planes  # kept alive as long as the request
    return ctypes.pointer(extra)


def _result_hdulist(result: Result, sci: Optional[ArrayLike], err: Optional[ArrayLike], time: Optional[ArrayLike],
                    header: Any) -> Any:
    """The file `write_result` writes, read back by astropy into memory."""
    from astropy.io import fits

    with tempfile.TemporaryDirectory(prefix="cridcalc-") as folder:
        path = os.path.join(folder, "result.fits")
        _write_result(result, path, sci, err, time, False, header, "to_hdulist")
        with open(path, "rb") as written:
            content = io.BytesIO(written.read())
    hdus = fits.open(content, memmap=False, lazy_load_hdus=False)
    for hdu in hdus:
        hdu.data  # read now, while the bytes are at hand
    return hdus


@dataclasses.dataclass(frozen=True)
class FileRun:
    """What `run_file` did, as the file layer reports it; no plane is read
    until `result` is called, and it pickles small (a task of a cluster
    returns it).

    Attributes
    ----------
    input, output : str
        The exposure file fitted and the result file written.
    shape : tuple of int
        (nreads, nrows, ncols).
    options : dict
        The settings used, as keyword arguments of `fit`.
    threshold : float
        The rejection threshold used (4 when 0 was given).
    step_performed : bool
    counts : Summary
        The library's counts of the run; ``str(counts)`` is the line
        ``cridcalc run`` prints.
    messages : tuple of str
        The library's messages, as it gave them.
    step_seconds : float
        Wall time of the step, reading and writing excluded.
    """

    input: str
    output: str
    shape: Tuple[int, int, int]
    options: Dict[str, Any]
    threshold: float
    step_performed: bool
    counts: Summary
    messages: Tuple[str, ...]
    step_seconds: float

    def summary(self) -> Summary:
        """The run's counts (as `Result.summary` gives them), at once."""
        return self.counts

    def result(self, memmap: bool = True) -> Result:
        """The result file's planes as a `Result`, mapped onto it (or read,
        as `read_exposure` reads), its ``exposure`` the file's reads."""
        result = _read(self.output, memmap=memmap).result
        assert result is not None, "a result file holds results"
        return dataclasses.replace(result, messages=self.messages, input=self.input)

    def __str__(self) -> str:
        return f"{self.output}: {self.counts}"


def _file_run(inp: PathLike, out: PathLike, summary: RunSummary, messages: Tuple[str, ...]) -> FileRun:
    shape = summary.shape
    options = _options(summary.settings, ALL_GIVEN)
    return FileRun(os.fsdecode(os.fspath(inp)), os.fsdecode(os.fspath(out)), (shape.reads, shape.rows, shape.cols),
                   options, float(summary.threshold_used), bool(summary.step_performed),
                   summary_of(summary.counts, summary.settings, bool(summary.step_performed)), messages,
                   float(summary.step_seconds))


def run_file(inp: PathLike, out: PathLike, *, overwrite: bool = False, reprocess: bool = False,
             threads: Optional[int] = None, compress: bool = False, **options: Any) -> FileRun:
    """Runs the step on an exposure file and writes the result file: the
    same call as ``cridcalc run IN OUT``, which holds one strip of rows in
    memory at a time.

    The result file holds the input's primary header with the settings as
    used, the result keywords, DATE, CREATOR, CRINFILE and HISTORY lines;
    the five result planes (EXTVER 0) with the keywords of the last read's
    planes and a BUNIT (SCI's, for SCI and ERR), and for
    ``method='optimal'`` VAR_POISSON and VAR_RNOISE; then every extension of the
    input in its order, the reads' DQ as the step left them (a cube for a
    cube input), everything else copied byte for byte.

    Parameters
    ----------
    inp : str or path-like
        The exposure file, never modified.
    out : str or path-like
        The result file to write, atomically; refused if it exists, unless
        ``overwrite``, and refused if it is ``inp``.
    reprocess : bool
        Accept a file that was processed already (it carries the result
        keywords): its result planes are dropped and its reads fitted again
        as they were before the step, the step's own `SPIKE_FLAG` and
        `CR_FLAG` cleared from their DQ. Refused otherwise.
    threads : int or None
        Threads fitting the exposure, as in `fit`: None for the library's
        default, 1 for the calling thread alone.
    compress : bool
        Write the result planes and the reads' DQ tile-compressed,
        losslessly, as ``cridcalc run --compress``; HDUs copied from the
        input stay as they were.
    **options
        Settings of `fit`, each overriding the file's header.

    Returns
    -------
    FileRun
        The run's counts, settings and output path; ``result()`` maps the
        result file's planes.

    Warns
    -----
    UserWarning
        As `fit` warns: a skipped step, a ``reject_first`` that leaves no
        sample to fit.
    """
    settings, given = _settings(options, "run_file")
    request = RunRequest(_encoded(inp), _encoded(out), settings, given, int(overwrite), int(reprocess), 0,
                         _thread_count(threads), int(compress))
    messages = []
    on_message = _library.MessageFunction(lambda text, warning, user: messages.append(text.decode(errors="replace")))
    summary, outcome = RunSummary(), Outcome()
    _checked(library().cridcalc_file_run(ctypes.byref(request), on_message, None, ctypes.byref(summary),
                                         ctypes.byref(outcome)), outcome)
    report(tuple(messages), settings_warning(summary.settings, summary.shape.reads), stacklevel=2)
    return _file_run(inp, out, summary, tuple(messages))
