"""Runs the installed Python package on a small exposure that spans two
tiles: 3 rows x 300 columns, 4 reads a second apart, every pixel rising 5
counts per second, so 15 counts from 3 reads. The package must be the one
in the folder given as the argument.

    python3 fit_python.py FOLDER
"""
import sys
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
sys.exit(1 if wrong else 0)
