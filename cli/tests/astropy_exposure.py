"""Exposure files written by astropy, independently of the tool's own writer.

As a module: make_ramps() and write() for the tests. As a program:
    python3 astropy_exposure.py OUT ROWS COLS READS SEED [--cube] [--rate] [--zread]
writes a per-read (or cube) exposure with jumps, spikes, stored flags and
zeroth-read triggers (substitution enabled in the header with --zread),
for the C++ tests.
"""
import sys

import numpy as np
from astropy.io import fits

PREFLAG, PASS_LOW, PASS_HIGH, TRIGGER = 0x0004, 0x0010, 0x0800, 0x0040


def make_ramps(rows, cols, reads, seed, rate_units=False):
    """sci, err, dq, time as [read][row][col] in time order (read 0 the zeroth)."""
    rng = np.random.default_rng(seed)
    times = (10.0 * np.arange(1, reads + 1)).astype(np.float32)
    rate = rng.uniform(0.5, 10.0, (rows, cols))
    signal = rate[None] * times[:, None, None] + rng.normal(0, 20.0, (reads, rows, cols))
    jump_at = rng.integers(1, reads, (rows, cols))
    jumped = rng.random((rows, cols)) < 0.2
    signal += np.where(jumped[None] & (np.arange(reads)[:, None, None] >= jump_at[None]),
                       rng.uniform(100, 1000, (rows, cols))[None], 0.0)
    spike_at = rng.integers(1, reads, (rows, cols))
    spiked = rng.random((rows, cols)) < 0.1
    signal += np.where(spiked[None] & (np.arange(reads)[:, None, None] == spike_at[None]), 800.0, 0.0)
    err = np.sqrt(400.0 + np.maximum(signal, 0.0))
    dq = np.where(rng.random((reads, rows, cols)) < 0.02, PREFLAG, 0)
    dq |= np.where(rng.random((reads, rows, cols)) < 0.02, PASS_LOW | PASS_HIGH, 0)
    dq[1] |= np.where(rng.random((rows, cols)) < 0.1, TRIGGER, 0)
    time = np.broadcast_to(times[:, None, None], (reads, rows, cols))
    if rate_units:
        signal, err = signal / time, err / time
    return (signal.astype(np.float32), err.astype(np.float32), dq.astype(np.int16), time.astype(np.float32))


def primary(units="COUNTS", **keys):
    hdu = fits.PrimaryHDU()
    hdu.header["DATAUNIT"] = units
    for k, v in keys.items():
        hdu.header[k] = v
    return hdu


def per_read_hdus(sci, err, dq, time, dq_dtype=np.int16):
    """The per-read layout: EXTVER 1 the last read, EXTVER N the zeroth read."""
    reads = sci.shape[0]
    hdus = []
    for ver in range(1, reads + 1):
        k = reads - ver
        hdus += [fits.ImageHDU(sci[k], name="SCI", ver=ver), fits.ImageHDU(err[k], name="ERR", ver=ver),
                 fits.ImageHDU(dq[k].astype(dq_dtype), name="DQ", ver=ver),
                 fits.ImageHDU(time[k], name="TIME", ver=ver)]
    return hdus


def cube_hdus(sci, err, dq, time, time_form="cube"):
    """The cube layout, time order; TIME as a cube, a 1-D image or a table."""
    hdus = [fits.ImageHDU(sci, name="SCI"), fits.ImageHDU(err, name="ERR"), fits.ImageHDU(dq, name="DQ")]
    per_read = np.ascontiguousarray(time[:, 0, 0])
    if time_form == "cube":
        hdus.append(fits.ImageHDU(time, name="TIME"))
    elif time_form == "vector":
        hdus.append(fits.ImageHDU(per_read, name="TIME"))
    else:
        hdus.append(fits.BinTableHDU.from_columns([fits.Column(name="TIME", format="E", array=per_read)],
                                                  name="TIME"))
    return hdus


def write(path, hdus):
    fits.HDUList(hdus).writeto(path, overwrite=True)


if __name__ == "__main__":
    out, rows, cols, reads, seed = sys.argv[1], *map(int, sys.argv[2:6])
    rate = "--rate" in sys.argv
    planes = make_ramps(rows, cols, reads, seed, rate)
    layout = cube_hdus(*planes) if "--cube" in sys.argv else per_read_hdus(*planes)
    zread = {"ZREADSW": "--zread" in sys.argv, "ZREADTIM": 7.5}
    write(out, [primary("RATE" if rate else "COUNTS", **zread)] + layout)
