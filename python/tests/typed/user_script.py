"""A user's script calling every public function of the package, for
``mypy --strict``: the hints the package offers (py.typed) must let it
through without an error. It is type-checked only, never run."""
import os

from typing import Any

import numpy as np
import numpy.typing as npt
from astropy.io import fits

import cridcalc
import cridcalc.dask


def every_call(folder: str) -> str:
    sci = np.ones((4, 8, 8), np.float32)
    time = np.arange(4, dtype=np.float32)
    result: cridcalc.Result = cridcalc.fit(sci, 1.0, None, time, threshold=5.0, threads=2)
    summary: cridcalc.Summary = result.summary()
    counted: int = summary.fitted + summary.with_jumps + summary.without_usable_err
    rate: npt.NDArray[Any] = result.rate + result.rate_err
    result.save(os.path.join(folder, "saved.fits"), sci, 1.0, time, overwrite=True, header=fits.Header())
    listed: fits.HDUList = result.to_hdulist(sci, 1.0, time)
    cridcalc.write_result(result.compute(), os.path.join(folder, "written.fits"), sci, 1.0, time, overwrite=True)

    exposure: cridcalc.Exposure = cridcalc.read_exposure(os.path.join(folder, "in.fits"), memmap=True)
    planes: cridcalc.PlaneStack | npt.NDArray[Any] = exposure.sci
    refitted: cridcalc.Result = exposure.fit(threshold=4.0)
    cridcalc.write_exposure(exposure, os.path.join(folder, "copy.fits"), overwrite=True)
    from_list: cridcalc.Exposure = cridcalc.read_exposure(listed)

    run: cridcalc.FileRun = cridcalc.run_file(os.path.join(folder, "in.fits"), os.path.join(folder, "out.fits"),
                                              overwrite=True, threads=None, units="counts")
    output: str = run.output
    mapped: cridcalc.Result = run.result()
    seconds: float = run.step_seconds + float(run.summary().nan_results)

    lazy: cridcalc.Result = cridcalc.dask.fit(sci, 1.0, None, time, threads=1)
    blocks: cridcalc.Exposure = cridcalc.dask.read_exposure(os.path.join(folder, "in.fits"), chunks=(4, 4))
    cridcalc.dask.fit(blocks.sci, blocks.err, blocks.dq, blocks.time, **blocks.options).summary()
    cridcalc.plot_ramp(lazy.compute(), 1, 2, sci=sci, err=1.0, time=time)
    flags: int = cridcalc.SPIKE_FLAG | cridcalc.CR_FLAG | cridcalc.ZREAD_TRIGGER_FLAG | cridcalc.FORCED_REJECT_FLAG
    return (f"{counted} {rate.shape} {planes.shape} {refitted.threshold} {from_list.shape} {output} "
            f"{mapped.shape} {seconds} {flags | cridcalc.PASS_FLAGS} {cridcalc.__version__}")
