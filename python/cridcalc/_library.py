"""ctypes declarations of the array interface (include/cridcalc/arrays.h).

Only the declarations and the loading live here; the calls are made by
``_fit``. ctypes releases the GIL for the duration of every foreign call.
"""
import ctypes
import os
from pathlib import Path
from typing import Callable, List, Optional

LIBRARY_NAME = "libcridcalc_arrays.so"
LIBRARY_VARIABLE = "CRIDCALC_ARRAYS_LIBRARY"

from ._constants import CRIDCALC_ARRAYS_E_INPUT as E_INPUT
from ._constants import CRIDCALC_ARRAYS_E_NO_MEMORY as E_NO_MEMORY
from ._constants import CRIDCALC_ARRAYS_OK as OK
from ._constants import CRIDCALC_MAX_READS as MAX_READS
from ._constants import CRIDCALC_MAX_THREADS as MAX_THREADS
from ._constants import CRIDCALC_OUTCOME_TEXT_SIZE as OUTCOME_TEXT_SIZE
from ._constants import CRIDCALC_REPORT_TEXT_SIZE as REPORT_TEXT_SIZE
from ._constants import SETTINGS

C_TYPES = {"int16_t": ctypes.c_int16, "float": ctypes.c_float, "double": ctypes.c_double}


class Settings(ctypes.Structure):
    """cridcalc_settings: struct_size, then a field for each row of the
    library's table of settings, in its order."""

    _fields_ = [("struct_size", ctypes.c_uint32)] + [(row["name"], C_TYPES[row["type"]]) for row in SETTINGS]


def settings(**fields) -> Settings:
    """Settings as cridcalc_default_settings() gives them (struct_size filled
    in, the table's defaults), with `fields` set."""
    defaults = {row["name"]: row["fallback"] for row in SETTINGS}
    return Settings(struct_size=ctypes.sizeof(Settings), **{**defaults, **fields})


class Array3(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("stride", ctypes.c_ssize_t * 3)]


class Array2(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("stride", ctypes.c_ssize_t * 2)]


class Shape(ctypes.Structure):
    _fields_ = [("reads", ctypes.c_int64), ("rows", ctypes.c_int64), ("cols", ctypes.c_int64)]


class Inputs(ctypes.Structure):
    _fields_ = [("sci", Array3), ("err", Array3), ("dq", Array3), ("time", Array3)]


class Outputs(ctypes.Structure):
    _fields_ = [
        ("sci", Array2),
        ("err", Array2),
        ("dq", Array2),
        ("samp", Array2),
        ("time", Array2),
        ("sample_dq", Array3),
    ]


class ExtraOutputs(ctypes.Structure):
    """cridcalc_extra_outputs: the variance parts of the optimal method."""

    _fields_ = [("struct_size", ctypes.c_uint32), ("var_poisson", Array2), ("var_rnoise", Array2)]


class Outcome(ctypes.Structure):
    _fields_ = [
        ("status", ctypes.c_int32),
        ("text", ctypes.c_char * OUTCOME_TEXT_SIZE),
        ("threshold_used", ctypes.c_float),
        ("step_performed", ctypes.c_int32),
    ]


class PixelResult(ctypes.Structure):
    _fields_ = [
        ("sci", ctypes.c_float),
        ("err", ctypes.c_float),
        ("time", ctypes.c_float),
        ("dq", ctypes.c_int16),
        ("samp", ctypes.c_int16),
    ]


class RunCounts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int64) for name in
                ("fitted", "with_jumps", "with_spikes", "no_good_sample", "nan_results", "no_usable_err")]


MessageFunction = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p)


class Tile(ctypes.Structure):
    _fields_ = [("row0", ctypes.c_int64), ("col0", ctypes.c_int64), ("rows", ctypes.c_int64),
                ("cols", ctypes.c_int64), ("reads", ctypes.c_int64), ("inputs", Inputs), ("out", Outputs)]


TileFunction = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Tile), ctypes.c_void_p)


def _candidates(name: str, variable: str) -> List[str]:
    """Where a library may be: the environment's choice, beside this
    package (the build copies it there), beside the package's folder, then
    the system's library search."""
    chosen = os.environ.get(variable)
    if chosen:
        return [chosen]
    here = Path(__file__).resolve().parent
    # Through the link to the file itself: the library finds libcridcalc
    # beside its own file, not beside the link (an installed package's link
    # leads to the prefix's library folder).
    beside = [str((folder / name).resolve()) for folder in (here, here.parent)]
    return [path for path in beside if os.path.exists(path)] + [name]


def load(name: str, variable: str) -> ctypes.CDLL:
    """The library `name` from the first of its candidate places that loads."""
    errors = []
    for path in _candidates(name, variable):
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            errors.append(str(error))
    raise OSError(f"cannot load {name} (set {variable} to its path): " + "; ".join(errors))


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    lib.cridcalc_fit_arrays_threaded.restype = ctypes.c_int32
    lib.cridcalc_fit_arrays_threaded.argtypes = [
        ctypes.POINTER(Shape),
        ctypes.POINTER(Inputs),
        ctypes.POINTER(Settings),
        ctypes.POINTER(Outputs),
        ctypes.c_int32,
        MessageFunction,
        ctypes.c_void_p,
        ctypes.POINTER(Outcome),
    ]
    lib.cridcalc_fit_arrays_extra.restype = ctypes.c_int32
    lib.cridcalc_fit_arrays_extra.argtypes = [
        ctypes.POINTER(Shape),
        ctypes.POINTER(Inputs),
        ctypes.POINTER(Settings),
        ctypes.POINTER(Outputs),
        ctypes.POINTER(ExtraOutputs),
        ctypes.c_int32,
        MessageFunction,
        ctypes.c_void_p,
        ctypes.POINTER(Outcome),
    ]
    lib.cridcalc_set_setting.restype = ctypes.c_int32
    lib.cridcalc_set_setting.argtypes = [ctypes.POINTER(Settings), ctypes.c_char_p, ctypes.c_double,
                                         ctypes.POINTER(Outcome)]
    lib.cridcalc_default_threads.restype = ctypes.c_int32
    lib.cridcalc_default_threads.argtypes = []
    lib.cridcalc_arrays_strerror.restype = ctypes.c_char_p
    lib.cridcalc_arrays_strerror.argtypes = [ctypes.c_int32]
    lib.cridcalc_takes_zeroth_read.restype = ctypes.c_int32
    lib.cridcalc_takes_zeroth_read.argtypes = [ctypes.POINTER(Settings), ctypes.c_int16, ctypes.c_int16]
    lib.cridcalc_zeroth_read_pixels.restype = ctypes.c_int32
    lib.cridcalc_zeroth_read_pixels.argtypes = [
        ctypes.POINTER(Settings),
        ctypes.c_int64,
        ctypes.c_int64,
        ctypes.POINTER(Array2),
        ctypes.POINTER(Array2),
        ctypes.POINTER(Array2),
        ctypes.POINTER(Outcome),
    ]
    lib.cridcalc_fit_tiles_threaded.restype = ctypes.c_int32
    lib.cridcalc_fit_tiles_threaded.argtypes = [ctypes.POINTER(Shape), ctypes.POINTER(Settings), TileFunction,
                                                TileFunction, ctypes.c_void_p, ctypes.c_int32, MessageFunction,
                                                ctypes.c_void_p, ctypes.POINTER(Outcome)]
    lib.cridcalc_count_results.restype = ctypes.c_int32
    lib.cridcalc_count_results.argtypes = [ctypes.POINTER(Shape), ctypes.POINTER(Settings), ctypes.c_int32,
                                           ctypes.POINTER(Outputs), ctypes.POINTER(RunCounts), ctypes.POINTER(Outcome)]
    lib.cridcalc_run_summary_text.restype = ctypes.c_size_t
    lib.cridcalc_run_summary_text.argtypes = [ctypes.POINTER(RunCounts), ctypes.POINTER(Settings), ctypes.c_int32,
                                              ctypes.c_char_p, ctypes.c_size_t]
    lib.cridcalc_settings_warning.restype = ctypes.c_size_t
    lib.cridcalc_settings_warning.argtypes = [ctypes.POINTER(Settings), ctypes.c_int64, ctypes.c_char_p,
                                              ctypes.c_size_t]
    lib.cridcalc_threads_warning.restype = ctypes.c_size_t
    lib.cridcalc_threads_warning.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.cridcalc_explain_pixel.restype = ctypes.c_int32
    lib.cridcalc_explain_pixel.argtypes = [
        ctypes.c_int64,
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.POINTER(Settings),
        ctypes.POINTER(PixelResult),
        ctypes.c_void_p,
        ctypes.c_void_p,
        ctypes.POINTER(Outcome),
    ]
    return lib


def text_of(write: Callable[[ctypes.Array[ctypes.c_char], int], int]) -> str:
    """The text that a library call of the snprintf kind writes."""
    buffer = ctypes.create_string_buffer(REPORT_TEXT_SIZE)
    write(buffer, REPORT_TEXT_SIZE)
    return buffer.value.decode("utf-8", "replace")


_loaded: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded array library, loaded on first use."""
    global _loaded
    if _loaded is None:
        _loaded = _declare(load(LIBRARY_NAME, LIBRARY_VARIABLE))
    return _loaded
