"""Planes of an exposure file read only when they are used: `PlaneStack`
reads a read's plane (or some of its rows) when it is indexed, for planes
the file stores compressed or scaled, which cannot be mapped, and for the
blocks of `cridcalc.dask.read_exposure`."""
from __future__ import annotations

import operator
from typing import Any, Callable, Optional, Tuple, Union

import numpy as np

# Reads rows [row0, row0 + rows) of read k's plane into a (rows, ncols) array.
RowReader = Callable[[int, int, int, np.ndarray], None]

Index = Union[int, slice, Tuple[Any, ...], Any]


class PlaneStack:
    """One plane of every read of an exposure file, shape (nreads, nrows,
    ncols) in time order, read from the file when indexed: ``stack[k]``
    reads read k's plane, ``stack[:, r0:r1]`` only those rows of every read;
    ``numpy.asarray(stack)`` reads them all. ``dask.array.from_array``
    takes it as it is, so each block reads its own rows. Pickled, it is
    the array of its values."""

    ndim = 3

    def __init__(self, reader: RowReader, shape: Tuple[int, int, int], dtype: Any) -> None:
        self._reader = reader
        self.shape = shape
        self.dtype = np.dtype(dtype)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    def __len__(self) -> int:
        return self.shape[0]

    def _rows(self, k: int, row0: int, rows: int) -> np.ndarray:
        plane = np.empty((rows, self.shape[2]), self.dtype)
        if rows:
            self._reader(k, row0, rows, plane)
        return plane

    def __getitem__(self, key: Index) -> Any:
        key = key if isinstance(key, tuple) else (key,)
        if any(part is Ellipsis or part is None for part in key):
            return np.asarray(self)[key]
        reads = np.arange(self.shape[0])[key[0]] if key else np.arange(self.shape[0])
        row_key = key[1] if len(key) > 1 else slice(None)
        row0, rows, rest = self._row_span(row_key)
        picked = [self._rows(int(k), row0, rows)[(rest,) + tuple(key[2:])] for k in np.atleast_1d(reads)]
        if np.ndim(reads) == 0:
            return picked[0]
        return np.stack(picked) if picked else np.empty((0,) + self._shape_after(key), self.dtype)

    def _row_span(self, row_key: Any) -> Tuple[int, int, Any]:
        """The contiguous rows to read for ``row_key``, and the index that
        picks the key's rows out of them."""
        if isinstance(row_key, slice) and row_key.step in (None, 1):
            start, stop, _ = row_key.indices(self.shape[1])
            return start, max(stop - start, 0), slice(None)
        if isinstance(row_key, (int, np.integer)):
            row = operator.index(row_key)
            row = row + self.shape[1] if row < 0 else row
            if not 0 <= row < self.shape[1]:
                raise IndexError(f"row {row_key} is outside the {self.shape[1]} rows")
            return row, 1, 0
        return 0, self.shape[1], row_key

    def _shape_after(self, key: Tuple[Any, ...]) -> Tuple[int, ...]:
        return np.empty(self.shape[1:], np.uint8)[key[1:]].shape

    def __array__(self, dtype: Optional[Any] = None) -> np.ndarray:
        whole = np.empty(self.shape, self.dtype)
        for k in range(self.shape[0]):
            self._reader(k, 0, self.shape[1], whole[k])
        return whole if dtype is None else whole.astype(dtype, copy=False)

    def __reduce__(self) -> Tuple[Any, ...]:
        # A stack that reads a named file pickles as the way to read it
        # (a task of a cluster then reads its own rows where it runs);
        # others as their values.
        if getattr(self._reader, "picklable", False):
            return (PlaneStack, (self._reader, self.shape, self.dtype))
        return (np.asarray, (np.asarray(self),))

    def __repr__(self) -> str:
        return f"PlaneStack(shape={self.shape}, dtype={self.dtype}, read from its file when indexed)"

