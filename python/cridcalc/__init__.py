"""cridcalc: the CRIDCALC ramp-fitting step of libcridcalc for numpy arrays,
FITS files and dask arrays.

``fit`` runs the step on arrays of shape (nreads, nrows, ncols) in time
order (index 0 is the zeroth read); ``read_exposure``, ``write_exposure`` and
``run_file`` read and write the FITS files of the ``cridcalc`` tool through
its file layer (``read_exposure`` maps the planes rather than reading them;
``run_file`` returns the run's counts and reads no plane), and ``Result.save`` (or ``write_result``) writes a result
file; ``plot_ramp`` draws one pixel's ramp and fit; ``cridcalc.dask.fit``
runs the step lazily on dask arrays.
"""
import importlib
from typing import Any

from ._fit import Exposure, Result, Summary, fit
from ._files import FileRun, read_exposure, run_file, write_exposure, write_result
from ._planes import PlaneStack
from ._plot import plot_ramp
from ._version import VERSION as __version__
from .flags import CR_FLAG, FORCED_REJECT_FLAG, PASS_FLAGS, SPIKE_FLAG, ZREAD_TRIGGER_FLAG

__all__ = [
    "fit", "Exposure", "Result", "Summary", "FileRun", "PlaneStack", "read_exposure", "write_exposure", "write_result", "run_file", "plot_ramp",
    "SPIKE_FLAG", "CR_FLAG", "ZREAD_TRIGGER_FLAG", "FORCED_REJECT_FLAG", "PASS_FLAGS", "__version__",
]


def __getattr__(name: str) -> Any:
    """``cridcalc.dask``, imported on first use, so that dask is loaded
    only by those who use it."""
    if name == "dask":
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
