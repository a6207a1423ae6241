#!/usr/bin/python3
"""Draws docs/methods/pulls.png: the pull distribution, (fitted - true
rate) / sigma on the clean pixels of the simulator's exposures, of each
fitting method at 6, 26 and 51 reads, beside the unit normal that honest
sigmas give. The pulls come from the benchmark's scorer:

    python3 docs/methods/plot_pulls.py build/bench/method_scores
"""
import csv
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np


def pulls(scorer):
    """{(reads, method): pulls}, and the scorer's table of figures."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "pulls.csv"
        table = subprocess.run([scorer, str(path)], check=True, capture_output=True, text=True).stdout
        found = {}
        with open(path) as f:
            for row in csv.DictReader(f):
                found.setdefault((int(row["reads"]), row["method"]), []).append(float(row["pull"]))
    return {key: np.array(values) for key, values in found.items()}, table


def main():
    found, table = pulls(sys.argv[1])
    print(table, end="")
    reads = sorted({r for r, _ in found})
    figure, axes = plt.subplots(1, len(reads), figsize=(12, 3.8), sharey=True)
    edges = np.linspace(-6, 6, 121)
    x = np.linspace(-6, 6, 400)
    for ax, n in zip(axes, reads):
        for method, colour in (("exact", "tab:orange"), ("optimal", "tab:blue")):
            p = found[(n, method)]
            median = np.median(np.abs(p))
            ax.hist(p, bins=edges, density=True, histtype="step", lw=1.6, color=colour,
                    label=f"{method}: median |pull| {median:.2f}")
        ax.plot(x, np.exp(-x * x / 2) / np.sqrt(2 * np.pi), "k--", lw=1, label="unit normal (0.67)")
        ax.set_title(f"{n} reads")
        ax.set_xlabel("(fitted - true rate) / sigma")
        ax.legend(fontsize=8, loc="upper right")
    axes[0].set_ylabel("pixels (density)")
    figure.suptitle("Clean pixels of the simulator's exposures (256 x 256, read noise 20 counts, reads 10 s apart)")
    figure.tight_layout()
    out = Path(__file__).with_name("pulls.png")
    figure.savefig(out, dpi=90)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
