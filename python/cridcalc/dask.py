"""The step on dask arrays, lazily: ``cridcalc.dask.fit`` builds a graph
whose tasks each fit one block of pixels with every read, and returns a
`Result` whose planes are dask arrays.

Pixels are independent, so a block of pixels fitted alone gets the bits it
gets in the whole exposure: blocks may split the rows and the columns in
any way, and the read axis is brought into one chunk. The settings are
checked, and the library's messages given, once, when the graph is built:
the library runs then on one pixel of as many reads, which gives the
messages, the threshold used and whether the step runs; the blocks' own
messages, the same, are dropped.
"""
import operator
import os
from typing import Any, Dict, Optional, Tuple, Union

import dask

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from ._files import file_stacks
from ._fit import (PLANE_TYPES, VARIANCE_PLANES, Exposure, Options, Result, _prepared, _run, _thread_count, options_of,
                   report, warnings_before)

__all__ = ["fit", "read_exposure"]

OUTPUTS = tuple(name for name, _ in PLANE_TYPES) + VARIANCE_PLANES + ("sample_dq",)


def _fit_block(sci: np.ndarray, err: np.ndarray, dq: np.ndarray, time: np.ndarray, options: Options,
               threads: Optional[int], block_info: Optional[Dict[Any, Any]] = None) -> Dict[str, np.ndarray]:
    """One block's planes; its messages were given when the graph was built.
    A refusal of the block's samples says where the block lies, since the
    library names a pixel by its place in the block."""
    try:
        result = _run(_prepared(sci, err, dq, time), options, threads)
    except ValueError as error:
        if not block_info:
            raise
        (_, (row0, _), (col0, _)) = block_info[0]["array-location"]
        raise ValueError(f"in the block from row {row0}, column {col0}: {error}") from None
    return {name: getattr(result, name) for name in OUTPUTS}


def _kind(name: str, array: Any, kinds: str, wanted: str) -> None:
    if np.dtype(array.dtype).kind not in kinds:
        raise TypeError(f"{name} must hold {wanted}, not {array.dtype}")


def _aligned(name: str, array: Any, sci: da.Array) -> da.Array:
    """``array`` broadcast to the shape and the chunks of ``sci``: a
    broadcast axis stays one element in every block (a zero stride there)."""
    array = array if isinstance(array, da.Array) else np.asarray(array)
    if name == "time" and array.ndim == 1:
        if array.shape[0] not in (1, sci.shape[0]):
            raise ValueError(f"time of shape {array.shape} holds one time per read, but sci has {sci.shape[0]} reads")
        array = array.reshape(-1, 1, 1)
    try:
        np.broadcast_shapes(array.shape, sci.shape)
    except ValueError:
        raise ValueError(f"{name} of shape {array.shape} does not broadcast to the shape of sci "
                         f"(nreads, nrows, ncols) {sci.shape}") from None
    if array.ndim > sci.ndim:
        raise ValueError(f"{name} of shape {array.shape} has more axes than sci {sci.shape}")
    own_chunks = tuple((1,) if size == 1 else chunks
                       for size, chunks in zip(array.shape, sci.chunks[sci.ndim - array.ndim:]))
    source = array.rechunk(own_chunks) if isinstance(array, da.Array) else da.from_array(array, chunks=own_chunks)
    return da.broadcast_to(source, sci.shape, chunks=sci.chunks)


def _probe(shape: Tuple[int, ...], options: Options) -> Result:
    """The library on one pixel (none if the exposure has none) of as many
    reads: its refusals, messages, threshold used and whether the step runs
    are those of the whole exposure."""
    reads, rows, cols = shape
    zeros = np.zeros((reads, min(rows, 1), min(cols, 1)), np.float32)
    return _run(_prepared(zeros, zeros, None, np.arange(reads, dtype=np.float32)), options)


def fit(sci: ArrayLike, err: ArrayLike, dq: Optional[ArrayLike], time: ArrayLike, *, threads: Optional[int] = 1,
        **options: Any) -> Result:
    """`cridcalc.fit` on dask (or numpy) arrays, lazily: the same arguments
    and settings, the same broadcasting, and a `Result` whose planes are
    dask arrays chunked as ``sci`` is over rows and columns.

    The result is bit for bit that of `cridcalc.fit` on the computed
    arrays. ``Result.compute()`` computes every plane in one pass;
    ``summary()``, ``save()`` and ``repr`` compute what they need.
    Samples with no meaning (a time that does not increase, a negative
    err) are refused when the block that holds them is computed, with the
    library's text and the block's place.

    ``threads`` is the thread count of each block's fit, checked as `fit`
    checks it: 1 (the default) suits workers that each run one task per
    core; None takes the library's default.
    """
    settings = options_of("cridcalc.dask.fit", options)
    _thread_count(threads)
    stack = da.asarray(sci)
    _kind("sci", stack, "iuf", "real numbers")
    if stack.ndim != 3:
        raise ValueError(f"sci must have 3 axes (nreads, nrows, ncols), not {stack.ndim}: shape {stack.shape}")
    probe = _probe(stack.shape, settings)
    stack = stack.rechunk({0: -1})
    flags = np.zeros((), np.int16) if dq is None else dq
    others = {"err": err, "dq": flags, "time": time}
    for name, kinds, wanted in (("err", "iuf", "real numbers"), ("time", "iuf", "real numbers"),
                                ("dq", "iu", "integers (16-bit flag words)")):
        given = others[name]
        _kind(name, given if hasattr(given, "dtype") else np.asarray(given), kinds, wanted)
    inputs = [stack] + [_aligned(name, others[name], stack) for name in ("err", "dq", "time")]
    report(probe.messages, warnings_before(stack.shape[0], settings), stacklevel=2)
    fitted = da.map_blocks(_fit_block, *inputs, options=settings, threads=threads, drop_axis=0, dtype=object,
                           meta=np.empty((0, 0), object), name="cridcalc-fit")
    plane_types = PLANE_TYPES + tuple((name, np.float32) for name in VARIANCE_PLANES)
    planes: Dict[str, Any] = {name: fitted.map_blocks(operator.getitem, name, dtype=dtype, meta=np.empty((0, 0), dtype))
                              for name, dtype in plane_types}
    sample_dq = fitted.map_blocks(operator.getitem, "sample_dq", new_axis=0, chunks=((stack.shape[0],),) + fitted.chunks,
                                  dtype=np.int16, meta=np.empty((0, 0, 0), np.int16))
    return Result(sample_dq=sample_dq, threshold=probe.threshold, step_performed=probe.step_performed,
                  messages=probe.messages, options=probe.options, **planes)


def read_exposure(path: Union[str, "os.PathLike[str]"], chunks: Tuple[int, int] = (512, 512)) -> Exposure:
    """An exposure file of the tool as an `Exposure` whose ``sci``,
    ``err``, ``dq`` (and ``time``, unless it holds one value per read) are
    dask arrays of ``chunks`` (rows, columns), every read in each block.
    Each task reads its block's rows from the file where it runs, through
    the file layer: nothing is read by the caller, and a graph holds the
    file's name, not its planes. Workers must see the file at ``path``.
    The file's results, if any, are not read; `cridcalc.read_exposure`
    gives them."""
    exposure, stacks = file_stacks(path)
    token = dask.base.tokenize(os.fspath(path), os.stat(path).st_mtime_ns, chunks)
    planes: Dict[str, Any] = {name: da.from_array(stack, chunks=(-1,) + tuple(chunks), name=f"cridcalc-{name}-{token}",
                                                  meta=np.empty((0, 0, 0), stack.dtype))
                              for name, stack in stacks.items()}
    if np.ndim(exposure.time) == 1:
        planes["time"] = exposure.time
    return Exposure(planes["sci"], planes["err"], planes["dq"], planes["time"], options=exposure.options,
                    path=exposure.path)
