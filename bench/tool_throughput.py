"""Throughput of `cridcalc run` against astropy reading the same exposure
file and writing it back, in the same run, best of several tries each; and
the tool's peak resident size (/usr/bin/time -f %M).

Usage: /usr/bin/python3 bench/tool_throughput.py TOOL [--size 256x256] [--reads 26] [--tries 5]
"""
import argparse
import os
import subprocess
import tempfile
import time

from astropy.io import fits


def best_time(action, tries, target):
    best = float("inf")
    for _ in range(tries):
        if os.path.exists(target):  # both write a new file, outside the timing
            os.remove(target)
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def astropy_copy(src, dst):
    with fits.open(src) as hdul:
        for h in hdul:
            _ = h.data  # astropy reads lazily: make it read every plane
        hdul.writeto(dst, overwrite=True)


def tool_run(tool, src, dst):
    subprocess.run([tool, "run", src, dst], check=True, stderr=subprocess.DEVNULL)


def peak_kb(tool, src, dst):
    if os.path.exists(dst):
        os.remove(dst)
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", tool, "run", src, dst], check=True,
                          capture_output=True, text=True)
    return int(proc.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--size", default="256x256")
    parser.add_argument("--reads", type=int, default=26)
    parser.add_argument("--tries", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="cridcalc-bench-") as folder:
        src = os.path.join(folder, "exposure.fits")
        subprocess.run([args.tool, "simulate", src, "--size", args.size, "--reads", str(args.reads)], check=True)
        mb = os.path.getsize(src) / 1e6
        copy, result = os.path.join(folder, "copy.fits"), os.path.join(folder, "result.fits")
        astropy_s = best_time(lambda: astropy_copy(src, copy), args.tries, copy)
        tool_s = best_time(lambda: tool_run(args.tool, src, result), args.tries, result)
        peak = peak_kb(args.tool, src, os.path.join(folder, "result.fits"))
    records_mb = args.reads * 1.0776 * ((int(args.size.split("x")[1]) + 255) // 256 > 0)
    print(f"exposure {args.size} x {args.reads} reads, {mb:.1f} MB; best of {args.tries}")
    print(f"astropy read + write: {astropy_s * 1e3:8.1f} ms")
    print(f"cridcalc run:         {tool_s * 1e3:8.1f} ms   ratio to astropy {tool_s / astropy_s:.2f}")
    print(f"cridcalc run peak resident size: {peak / 1024:.1f} MB "
          f"(one tile's records: {records_mb:.1f} MB; input file {mb:.1f} MB)")


if __name__ == "__main__":
    main()
