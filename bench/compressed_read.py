"""Time of `cridcalc run` on a tile-compressed copy of an exposure over its
plain original, in the same run, best of several tries each (a new process
each time, start-up included). The copy is every image extension as astropy
writes it losslessly (tests/install/compress_exposure.py): GZIP_2 for
floats, RICE_1 for integers.

Usage: /usr/bin/python3 bench/compressed_read.py TOOL [--size 512x512] [--reads 10] [--tries 7]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

COMPRESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "install", "compress_exposure.py")


def best_run(tool, src, dst, tries):
    best = float("inf")
    for _ in range(tries):
        if os.path.exists(dst):
            os.remove(dst)
        start = time.perf_counter()
        subprocess.run([tool, "run", src, dst], check=True, stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--size", default="512x512")
    parser.add_argument("--reads", type=int, default=10)
    parser.add_argument("--tries", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="cridcalc-bench-") as folder:
        plain, packed = os.path.join(folder, "plain.fits"), os.path.join(folder, "compressed.fits")
        subprocess.run([args.tool, "simulate", plain, "--size", args.size, "--reads", str(args.reads)], check=True)
        subprocess.run([sys.executable, COMPRESS, plain, packed], check=True)
        result = os.path.join(folder, "result.fits")
        plain_s = best_run(args.tool, plain, result, args.tries)
        packed_s = best_run(args.tool, packed, result, args.tries)
    print(f"exposure {args.size} x {args.reads} reads; best of {args.tries}")
    print(f"plain:      {plain_s * 1e3:8.1f} ms")
    print(f"compressed: {packed_s * 1e3:8.1f} ms   compressed / plain {packed_s / plain_s:.2f}")


if __name__ == "__main__":
    main()
