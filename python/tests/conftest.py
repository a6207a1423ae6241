"""Shared pieces of the package's tests: synthetic exposures, the
independent reference host, the tool, and a bit-for-bit comparison.

The build passes the paths in the environment: CRIDCALC_LIBRARY
(libcridcalc.so), CRIDCALC_MESSAGE_SHIM and CRIDCALC_TOOL (build/cli/cridcalc).
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import cridcalc
from cridcalc._constants import MULTI_SAMPLE_MODE, UNITS_COUNTS, UNITS_RATE

HERE = Path(__file__).resolve().parent
UNITS_CODES = {"counts": UNITS_COUNTS, "rate": UNITS_RATE}
READOUT_CODES = {"multi": MULTI_SAMPLE_MODE, "single": 1}


def make_exposure(reads, rows, cols, seed, units="counts"):
    """Ramps 10 s apart with read noise, jumps, spikes, flags set beforehand
    (pass-through bits, zeroth-read triggers and others), a few NaN values
    and NaN uncertainties; arrays in time order."""
    rng = np.random.default_rng(seed)
    shape = (reads, rows, cols)
    time = np.broadcast_to((2.0 + 10.0 * np.arange(reads))[:, None, None], shape).astype(np.float32)
    rate = rng.uniform(0.5, 10.0, (rows, cols))
    counts = rate * time + rng.normal(0.0, 20.0, shape)
    hit = rng.random((rows, cols)) < 0.05
    start = rng.integers(1, max(reads, 2), (rows, cols))
    counts += np.where(hit & (np.arange(reads)[:, None, None] >= start), rng.uniform(100, 2000, (rows, cols)), 0.0)
    spike = rng.random(shape) < 0.02
    counts += np.where(spike, rng.choice([-1.0, 1.0], shape) * rng.uniform(150, 1500, shape), 0.0)
    err = np.sqrt(400.0 + np.abs(rate * time))
    dq = np.where(rng.random(shape) < 0.01, rng.choice([0x0004, 0x0010, 0x0800, 0x0810, 0x0001], shape), 0)
    if reads > 1:
        dq[1] |= np.where(rng.random((rows, cols)) < 0.1, cridcalc.ZREAD_TRIGGER_FLAG, 0)
    err[rng.random(shape) < 0.002] = np.nan
    counts[rng.random(shape) < 0.001] = np.nan
    if units == "rate":
        counts, err = counts / time, err / time
    return counts.astype(np.float32), err.astype(np.float32), dq.astype(np.int16), time


def same_bits(a, b):
    """Whether two arrays are equal bit for bit (NaN payloads included)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


RESULT_PLANES = ("sci", "err", "dq", "samp", "time", "sample_dq")


def assert_same_result(result, expected):
    """``expected`` maps plane names to arrays (a Result's attributes or a
    reference host's output)."""
    for name in RESULT_PLANES:
        got, want = getattr(result, name), expected[name]
        assert same_bits(got, want), f"{name}: {np.count_nonzero(got.view(np.uint8) != want.view(np.uint8))} bytes differ"


def run_reference(tmp_path, arrays, options):
    """The step through do_cridcalc in a process of its own: results, and
    the messages the shim printed."""
    settings = {"units": "counts", "threshold": 0.0, "reject_first": 0, "zread_switch": False, "zread_time": 0.0,
                "readout_mode": "multi", **options}
    source, target = tmp_path / "reference_in.npz", tmp_path / "reference_out.npz"
    np.savez(source, **dict(zip(("sci", "err", "dq", "time"), arrays)),
             readout_mode=READOUT_CODES[settings["readout_mode"]], data_units=UNITS_CODES[settings["units"]],
             reject_threshold=np.float32(settings["threshold"]), reject_first=settings["reject_first"],
             zread_switch=int(settings["zread_switch"]), zread_time=settings["zread_time"])
    done = subprocess.run([sys.executable, str(HERE / "reference_host.py"), str(source), str(target)],
                          capture_output=True, text=True, check=True)
    with np.load(target) as out:
        return dict(out), done.stdout


@pytest.fixture
def tool():
    path = os.environ["CRIDCALC_TOOL"]

    def run(*args):
        return subprocess.run([path, *map(str, args)], capture_output=True, text=True)

    return run
