"""cridcalc.fit against the array interface called from C on the same data.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_fit.py [--build build] [--reads 26]
        [--size 2048] [--repeats 3] [--rounds 5] [--threads 1]

One synthetic exposure (read noise, cosmic-ray jumps on 2 % of the
pixels; time order, float32 and int16, C order). In each of --rounds
rounds, one after the other so that all see the same load of a shared
machine, each of these takes the fastest of --repeats calls, all on
--threads threads:
  - C, reused: build/python/time_fit_arrays, its output arrays reused;
  - C, fresh: the same with new output arrays for every call;
  - fit: fresh output arrays every call, as every Python result has;
  - fit, time per read: ``time`` given as its (nreads,) vector.
Prints the fastest times and, for each fit, the median of the rounds'
ratios to each C yardstick, after checking that all computed the same slopes.
"""
import argparse
import os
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
    parser.add_argument("--reads", type=int, default=26)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    arrays = synthetic_exposure(args.reads, args.size)
    command = [str(args.build / "python" / "time_fit_arrays"), None, str(args.reads), str(args.size), str(args.size),
               str(args.repeats)]
    per_read = (*arrays[:3], np.ascontiguousarray(arrays[3][:, 0, 0]))
    c_env = dict(os.environ, CRIDCALC_NUM_THREADS=str(args.threads))
    fits = {"fit": lambda: cridcalc.fit(*arrays, threads=args.threads),
            "fit, time per read": lambda: cridcalc.fit(*per_read, threads=args.threads)}
    times = {name: [] for name in ("C, reused", "C, fresh", *fits)}
    slopes = set()  # distinct slope planes: one, if all agree
    with tempfile.TemporaryDirectory() as folder:
        command[1] = folder
        for name, array in zip(("sci", "err", "dq", "time"), arrays):
            array.tofile(Path(folder) / f"{name}.bin")
        for _ in range(args.rounds):
            for name, extra in (("C, reused", []), ("C, fresh", ["fresh"])):
                done = subprocess.run(command + extra, capture_output=True, text=True, check=True, env=c_env)
                times[name].append(float(done.stdout))
            for name, call in fits.items():
                seconds, result = best_of(args.repeats, call)
                times[name].append(seconds)
                slopes.add(result.sci.tobytes())
                del result
        c_slope = np.fromfile(Path(folder) / "slope.bin", np.float32).reshape(args.size, args.size)
    if slopes != {c_slope.tobytes()}:
        raise SystemExit("bench_fit: the slopes of fit and of the C program differ")
    print(f"{args.reads} reads of {args.size} x {args.size} on {args.threads} threads, fastest of {args.rounds} rounds x {args.repeats} calls:")
    print("  " + ", ".join(f"{name} {min(seconds):.4f} s" for name, seconds in times.items()))
    for name in fits:
        for yardstick in ("C, reused", "C, fresh"):
            ratios = np.array(times[name]) / np.array(times[yardstick])
            print(f"  {name} / {yardstick}: median of rounds {np.median(ratios):.3f} ({ratios.min():.3f} to "
                  f"{ratios.max():.3f}), fastest / fastest {min(times[name]) / min(times[yardstick]):.3f}")


if __name__ == "__main__":
    main()
