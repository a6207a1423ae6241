"""An independent path to the step's results: libcridcalc's own entry point,
do_cridcalc, called through ctypes on 256 x 256 records built here with
numpy at the records' byte offsets, tile by tile. It shares nothing with
the array interface.

Run as a program, in a process of its own, so that the IDL_Message the
library binds is the message shim's (which prints each message on
standard output):

    reference_host.py IN.npz OUT.npz

IN holds sci, err, dq, time (reads, rows, cols) in time order and the
settings as record codes; OUT receives the result planes, sample_dq (time
order), threshold, step_performed and the do_cridcalc result of each tile.
"""
import ctypes
import os
import sys

import numpy as np

TILE = 256
INFO_SIZE = 1080  # at least 1074 bytes, a multiple of 8
INFO_FIELDS = {  # offset, dtype
    "sample_count": (10, np.int16),
    "readout_mode": (82, np.int16),
    "zread_time": (328, np.float64),
    "data_units": (336, np.int16),
    "reject_threshold": (440, np.float32),
    "reject_first": (452, np.int16),
    "zread_switch": (456, np.int16),
    "step_performed": (1072, np.int16),
}
GROUP_SIZE = 1077608
STACK_LEAD = 4
ROW_COUNT, COL_COUNT = 9652, 9654
PLANES = {"sci": (9656, np.float32), "err": (276644, np.float32), "dq": (543632, np.int16),
          "samp": (679548, np.int16), "time": (815464, np.float32)}


def field(record, name):
    offset, dtype = INFO_FIELDS[name]
    return np.ndarray((), dtype, buffer=record, offset=offset)


def plane(record, start, name):
    offset, dtype = PLANES[name]
    return np.ndarray((TILE, TILE), dtype, buffer=record, offset=start + offset)


def group_start(g):
    return STACK_LEAD + g * GROUP_SIZE


def run(inputs, library):
    sci, err, dq, time = (inputs[name] for name in ("sci", "err", "dq", "time"))
    reads, rows, cols = sci.shape
    results = {name: np.zeros((rows, cols), PLANES[name][1]) for name in ("sci", "err", "dq", "samp", "time")}
    sample_dq = np.zeros(sci.shape, np.int16)
    info = np.zeros(INFO_SIZE, np.uint8)
    stack = np.zeros(STACK_LEAD + reads * GROUP_SIZE, np.uint8)
    out = np.zeros(GROUP_SIZE, np.uint8)
    argv = (ctypes.c_void_p * 3)(info.ctypes.data, stack.ctypes.data, out.ctypes.data)
    codes, thresholds, steps = [], [], []
    for r0 in range(0, rows, TILE):
        for c0 in range(0, cols, TILE):
            h, w = min(TILE, rows - r0), min(TILE, cols - c0)
            for name in ("sample_count", "readout_mode", "zread_time", "data_units", "reject_threshold",
                         "reject_first", "zread_switch"):
                field(info, name)[...] = reads if name == "sample_count" else inputs[name]
            field(info, "step_performed")[...] = 1
            for g in range(reads):  # group g holds read reads - 1 - g
                for name, source in (("sci", sci), ("err", err), ("dq", dq), ("time", time)):
                    plane(stack, group_start(g), name)[:h, :w] = source[reads - 1 - g, r0:r0 + h, c0:c0 + w]
            np.ndarray((), np.int16, buffer=stack, offset=group_start(0) + ROW_COUNT)[...] = h
            np.ndarray((), np.int16, buffer=stack, offset=group_start(0) + COL_COUNT)[...] = w
            codes.append(library.do_cridcalc(3, argv))
            thresholds.append(float(field(info, "reject_threshold")))
            steps.append(int(field(info, "step_performed")))
            for name, result in results.items():
                result[r0:r0 + h, c0:c0 + w] = plane(out, 0, name)[:h, :w]
            for g in range(reads):
                sample_dq[reads - 1 - g, r0:r0 + h, c0:c0 + w] = plane(stack, group_start(g), "dq")[:h, :w]
    return dict(results, sample_dq=sample_dq, threshold=np.float32(thresholds[0]), step_performed=steps[0],
                codes=np.array(codes))


def main(source, target):
    ctypes.CDLL(os.environ["CRIDCALC_MESSAGE_SHIM"], mode=ctypes.RTLD_GLOBAL)
    library = ctypes.CDLL(os.environ["CRIDCALC_LIBRARY"])
    library.do_cridcalc.restype = ctypes.c_int32
    library.do_cridcalc.argtypes = [ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p)]
    with np.load(source) as inputs:
        np.savez(target, **run(dict(inputs), library))


if __name__ == "__main__":
    main(*sys.argv[1:])
