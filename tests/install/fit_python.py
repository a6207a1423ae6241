"""Runs the installed Python package on a small exposure that spans two
tiles: 3 rows x 300 columns, 4 reads a second apart, every pixel rising 5
counts per second, so 15 counts from 3 reads; then through the installed
file layer, written and run as a file. The package must be the one in the
folder given as the argument.

    python3 fit_python.py FOLDER
"""
import sys
import tempfile
from pathlib import Path

import numpy as np

import cridcalc

folder = Path(sys.argv[1]).resolve()
if Path(cridcalc.__file__).resolve().parent.parent != folder:
    sys.exit(f"fit_python: cridcalc imported from {cridcalc.__file__}, not from {folder}")
time = np.broadcast_to(np.arange(4, dtype=np.float32)[:, None, None], (4, 3, 300))
result = cridcalc.fit(5 * time, np.ones_like(time), np.zeros(time.shape, np.int16), time)
wrong = np.count_nonzero((np.abs(result.sci - 15) > 1e-3) | (result.samp != 3) | (result.time != 3))
print(f"fit_python: {cridcalc.__file__}: {wrong} of {result.sci.size} pixels wrong; {result.messages}")
with tempfile.TemporaryDirectory() as work:
    exposure = cridcalc.Exposure(5 * time, np.ones_like(time), np.zeros(time.shape, np.int16), time, {"units": "counts"})
    cridcalc.write_exposure(exposure, Path(work) / "in.fits")
    from_file = cridcalc.run_file(Path(work) / "in.fits", Path(work) / "out.fits").result()
    slopes = np.asarray(from_file.sci, np.float32)  # mapped, as stored: big-endian
    differ = np.count_nonzero(slopes.view(np.int32) != result.sci.view(np.int32))
print(f"fit_python: through the file layer, {differ} of {result.sci.size} slopes differ")
sys.exit(1 if wrong or differ else 0)
