"""Exposure and result files of the ``cridcalc`` tool, through the file layer
that the tool itself uses (libcridcalc_files, include/cridcalc/files.h): one
reading of what a valid file is, one set of refusals, the same bits.

The layer reads the per-read layout (SCI, ERR, DQ, TIME per read, EXTVER 1
the last read) and cubes (one 3-D image per plane; TIME also as one value
per read), with planes stored tile-compressed, scaled or as integers, and
gzip-compressed files. Writers use the per-read layout.
"""
import ctypes
import logging
import os

import numpy as np

from . import _constants as C
from . import _library
from ._fit import Exposure, Result, _fitted_inputs, _flag_words, _prepared, _thread_count, options_of, report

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
                ("step_performed", ctypes.c_int32), ("fitted", ctypes.c_int64), ("with_jumps", ctypes.c_int64),
                ("with_spikes", ctypes.c_int64), ("no_good_sample", ctypes.c_int64), ("nan_results", ctypes.c_int64),
                ("step_seconds", ctypes.c_double)]


def _declare(lib):
    P = ctypes.POINTER
    signatures = {
        "cridcalc_file_open": [ctypes.c_char_p, ctypes.c_uint32, P(ctypes.c_void_p), P(FileInfo), P(Outcome)],
        "cridcalc_file_read_rows": [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64,
                                    ctypes.c_void_p, ctypes.c_ssize_t, P(Outcome)],
        "cridcalc_file_run": [P(RunRequest), _library.MessageFunction, ctypes.c_void_p, P(RunSummary), P(Outcome)],
        "cridcalc_file_write_exposure": [ctypes.c_char_p, ctypes.c_int32, P(_library.Shape), P(_library.Settings),
                                         ctypes.c_uint32, P(_library.Inputs), P(Outcome)],
        "cridcalc_file_write_result": [ctypes.c_char_p, ctypes.c_int32, P(_library.Shape), P(_library.Settings),
                                       ctypes.c_uint32, P(_library.Inputs), P(_library.Outputs), ctypes.c_int32,
                                       P(Outcome)],
    }
    for name, arguments in signatures.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = ctypes.c_int32, arguments
    lib.cridcalc_file_close.restype, lib.cridcalc_file_close.argtypes = None, [ctypes.c_void_p]
    return lib


_loaded = None


def library():
    """The loaded file layer, loaded on first use."""
    global _loaded
    if _loaded is None:
        _loaded = _declare(_library.load(LIBRARY_NAME, LIBRARY_VARIABLE))
    return _loaded


# The exception of each of the layer's status codes; ValueError for the rest.
EXCEPTIONS = {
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


def _refusal(outcome):
    """The layer's refusal as the exception its status code stands for."""
    text = outcome.text.decode("utf-8", "replace") + HINTS.get(outcome.status, "")
    return EXCEPTIONS.get(outcome.status, ValueError)(text)


def _checked(status, outcome):
    if status != OK:
        raise _refusal(outcome)


def _encoded(path):
    return os.fsencode(os.fspath(path))


# Settings: the options of `fit` and the interface's codes.

def _options(settings, given):
    """The header's settings as options of `fit`; those it lacks left out."""
    values = {
        "readout_mode": "multi" if settings.readout_mode == 2 else "single",
        "units": "rate" if settings.data_units == 2 else "counts",
        "threshold": float(settings.reject_threshold),
        "reject_first": int(settings.reject_first),
        "zread_switch": settings.zread_switch == 1,
        "zread_time": float(settings.zread_time),
        "method": "optimal" if settings.method == C.CRIDCALC_METHOD_OPTIMAL else "exact",
        "read_noise": float(settings.read_noise),
        "gain": float(settings.gain),
    }
    return {name: value for name, value in values.items() if given & GIVEN_BITS[name]}


def _settings(options, function="write_exposure"):
    """Options of `fit` given to ``function``, checked, as the interface's
    settings and the bits of those given."""
    given = 0
    for name in options:
        given |= GIVEN_BITS.get(name, 0)
    return options_of(function, options).settings(), given


class _OpenFile:
    """An open file of the layer, closed on leaving the `with` block."""

    def __init__(self, path, flags=0):
        self.path = os.fspath(path)
        self.handle = ctypes.c_void_p()
        self.info = FileInfo()
        outcome = Outcome()
        _checked(library().cridcalc_file_open(_encoded(path), flags, ctypes.byref(self.handle),
                                              ctypes.byref(self.info), ctypes.byref(outcome)), outcome)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        library().cridcalc_file_close(self.handle)

    def plane(self, plane, dtype, read=0):
        rows, cols = self.info.shape.rows, self.info.shape.cols
        data = np.empty((rows, cols), dtype)
        self.into(data, plane, read)
        return data

    def into(self, data, plane, read=0):
        outcome = Outcome()
        _checked(library().cridcalc_file_read_rows(self.handle, plane, read, 0, data.shape[0], data.ctypes.data,
                                                   data.strides[0], ctypes.byref(outcome)), outcome)

    def reads(self):
        """The four planes of every read, time order."""
        shape = (self.info.shape.reads, self.info.shape.rows, self.info.shape.cols)
        planes = {}
        for name, code, dtype in READ_PLANES:
            cube = np.empty(shape, dtype)
            for k in range(shape[0]):
                self.into(cube[k], code, k)
            planes[name] = cube
        return planes


def _read(path, flags=0):
    with _OpenFile(path, flags) as f:
        info = f.info
        exposure = Exposure(**f.reads(), options=_options(info.settings, info.settings_given), path=f.path)
        if info.has_results:
            planes = {name: f.plane(code, dtype) for name, code, dtype in RESULT_PLANES}
            if info.settings.method == C.CRIDCALC_METHOD_OPTIMAL and info.step_performed:
                planes.update((name, f.plane(code, np.float32)) for name, code in VARIANCE_PLANES)
            exposure.result = Result(**planes, sample_dq=exposure.dq,
                                     threshold=float(info.settings.reject_threshold),
                                     step_performed=bool(info.step_performed), messages=(), exposure=exposure)
    return exposure


def read_exposure(path):
    """Reads an exposure file or a result file of the ``cridcalc`` tool, in
    either layout: one image of each plane per read, or cubes.

    Parameters
    ----------
    path : str or path-like
        A FITS file, or a gzip-compressed one; planes may be stored
        tile-compressed, scaled or as integers.

    Returns
    -------
    Exposure
        ``sci``, ``err``, ``dq``, ``time`` of shape (nreads, nrows, ncols)
        in time order (index 0 is the zeroth read: EXTVER nreads in the
        per-read layout, the first plane of a cube); a TIME of one value
        per read is broadcast over the pixels. ``options`` from the primary
        header (settings the header lacks are left out); ``result`` with
        the result planes of a result file, else None; ``dq`` then holds
        the flags as the step left them. DQ stored as unsigned 16-bit words
        is read as the same 16 bits.

    Raises
    ------
    FileNotFoundError, IsADirectoryError, PermissionError, ValueError
        The file layer's refusal, in the words of ``cridcalc run``, the
        exception by its status code (``EXCEPTIONS``): no such file; a
        folder; not readable; not a regular file; not a FITS file; truncated or unsound
        headers; missing, duplicated or misshapen extensions; settings that
        are not known or not finite. The text names the file.
    """
    return _read(path)


def _inputs(sci, err, dq, time):
    return _library.Inputs(*(_library.Array3(a.ctypes.data, a.strides) for a in (sci, err, dq, time)))


def write_exposure(exposure, path, *, overwrite=False):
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
_WRITE_OVERWRITE, _WRITE_COMPRESS = 0x1, 0x2


def write_result(result, path, sci=None, err=None, time=None, *, overwrite=False, compress=False):
    """Writes a result file from a `Result`, in the tool's per-read layout,
    atomically: the settings used and the result keywords in the primary
    header, the five result planes (EXTVER 0), then the reads that were
    fitted with their flags as the step left them (``sample_dq``).
    ``cridcalc inspect`` and ``quicklook`` read it as a result of
    ``cridcalc run``.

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
    """
    _write_result(result, path, sci, err, time, overwrite, "write_result", compress)


def _write_result(result, path, sci, err, time, overwrite, use, compress=False):
    """`write_result`, its refusals naming ``use``, the function called."""
    result = result.compute()
    sci, err, time = _fitted_inputs(result, sci, err, time, use)
    reads = _prepared(sci, err, result.sample_dq, time)
    settings, _ = _settings({**result.options, "threshold": float(result.threshold)})
    planes = {name: np.ascontiguousarray(getattr(result, name), dtype) for name, _, dtype in RESULT_PLANES}
    planes["dq"], planes["samp"] = _flag_words(planes["dq"]), _flag_words(planes["samp"])
    outputs = _library.Outputs(*(_library.Array2(planes[name].ctypes.data, planes[name].strides)
                                 for name, _, _ in RESULT_PLANES), _library.Array3())
    outcome = Outcome()
    flags = (_WRITE_OVERWRITE if overwrite else 0) | (_WRITE_COMPRESS if compress else 0)
    _checked(library().cridcalc_file_write_result(_encoded(path), flags, _library.Shape(*reads[0].shape),
                                                  ctypes.byref(settings), ALL_GIVEN, ctypes.byref(_inputs(*reads)),
                                                  ctypes.byref(outputs), int(result.step_performed),
                                                  ctypes.byref(outcome)), outcome)


def run_file(inp, out, *, overwrite=False, reprocess=False, threads=None, compress=False, **options):
    """Runs the step on an exposure file and writes the result file: the
    same call as ``cridcalc run IN OUT``.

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
    Result
        What was written; ``exposure`` holds the reads as fitted.
    """
    settings, given = _settings(options, "run_file")
    request = RunRequest(_encoded(inp), _encoded(out), settings, given, int(overwrite), int(reprocess), 0,
                         _thread_count(threads), int(compress))
    messages = []
    on_message = _library.MessageFunction(lambda text, warning, user: messages.append(text.decode(errors="replace")))
    outcome = Outcome()
    _checked(library().cridcalc_file_run(ctypes.byref(request), on_message, None, None, ctypes.byref(outcome)),
             outcome)
    result = _read(out).result
    fitted = _read(inp, BEFORE_STEP)
    fitted.options = result.exposure.options
    result.exposure, result.messages = fitted, tuple(messages)
    report(result.messages, [], stacklevel=2)
    return result
