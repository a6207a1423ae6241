"""cridcalc: the CRIDCALC ramp-fitting step of libcridcalc for numpy arrays
and FITS files.

``fit`` runs the step on arrays of shape (nreads, nrows, ncols) in time
order (index 0 is the zeroth read); ``read_exposure``, ``write_exposure``,
``write_result`` and ``run_file`` read and write the FITS files of the
``cridcalc`` tool through its own file layer;
``plot_ramp`` draws one pixel's ramp and fit.
"""
from ._fit import Exposure, Result, fit
from ._files import read_exposure, run_file, write_exposure, write_result
from ._plot import plot_ramp
from .flags import CR_FLAG, FORCED_REJECT_FLAG, PASS_FLAGS, SPIKE_FLAG, ZREAD_TRIGGER_FLAG

__all__ = [
    "fit", "Exposure", "Result", "read_exposure", "write_exposure", "write_result", "run_file", "plot_ramp",
    "SPIKE_FLAG", "CR_FLAG", "ZREAD_TRIGGER_FLAG", "FORCED_REJECT_FLAG", "PASS_FLAGS",
]
