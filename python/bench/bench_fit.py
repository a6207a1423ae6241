"""cridcalc.fit against the array interface called from C on the same data.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_fit.py [--build build] [--reads 10]
        [--size 2048] [--repeats 3] [--rounds 5]

One synthetic exposure (read noise, cosmic-ray jumps on 2 % of the
pixels; time order, float32 and int16, C order). In each of --rounds
rounds the C program (build/python/time_fit_arrays, which reuses its
output arrays) and fit (which allocates fresh ones every call) each take
the fastest of --repeats calls, one after the other, so that both see the
same load of a shared machine. Prints the fastest times and the median of
the rounds' ratios, after checking that both computed the same slopes.
"""
import argparse
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

import cridcalc


def synthetic_exposure(reads, size, seed=1):
    rng = np.random.default_rng(seed)
    shape = (reads, size, size)
    t = (10.0 * np.arange(reads, dtype=np.float32))[:, None, None]
    sci = (rng.uniform(0.5, 10.0, shape[1:]).astype(np.float32) * t
           + rng.normal(0.0, 20.0, shape).astype(np.float32))
    jumped = (rng.random(shape[1:]) < 0.02) & (np.arange(reads)[:, None, None] >= reads // 2)
    sci += np.where(jumped, np.float32(500.0), np.float32(0.0))
    err = np.sqrt(np.float32(400.0) + np.abs(sci))
    return sci, err, np.zeros(shape, np.int16), np.ascontiguousarray(np.broadcast_to(t, shape))


def best_of(repeats, call):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        value = call()
        times.append(time.perf_counter() - start)
    return min(times), value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parents[2] / "build")
    parser.add_argument("--reads", type=int, default=10)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    arrays = synthetic_exposure(args.reads, args.size)
    command = [str(args.build / "python" / "time_fit_arrays"), None, str(args.reads), str(args.size), str(args.size),
               str(args.repeats)]
    c_times, py_times = [], []
    with tempfile.TemporaryDirectory() as folder:
        command[1] = folder
        for name, array in zip(("sci", "err", "dq", "time"), arrays):
            array.tofile(Path(folder) / f"{name}.bin")
        for _ in range(args.rounds):
            c_times.append(float(subprocess.run(command, capture_output=True, text=True, check=True).stdout))
            seconds, result = best_of(args.repeats, lambda: cridcalc.fit(*arrays, threads=1))
            py_times.append(seconds)
        c_slope = np.fromfile(Path(folder) / "slope.bin", np.float32).reshape(args.size, args.size)
    if result.sci.tobytes() != c_slope.tobytes():
        raise SystemExit("bench_fit: the slopes of fit and of the C program differ")
    ratios = np.array(py_times) / np.array(c_times)
    print(f"{args.reads} reads of {args.size} x {args.size}: C {min(c_times):.4f} s, fit {min(py_times):.4f} s "
          f"(fastest of {args.rounds} x {args.repeats}); fit / C: {min(py_times) / min(c_times):.3f} fastest, "
          f"{np.median(ratios):.3f} median of rounds ({ratios.min():.3f} to {ratios.max():.3f})")

if __name__ == "__main__":
    main()
