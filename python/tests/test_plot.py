"""plot_ramp marks each sample by how the fit treated it."""
import subprocess
import sys

import matplotlib
import numpy as np
import pytest

import cridcalc

matplotlib.use("Agg")


def _ramp_with_events():
    """One pixel of 12 reads 10 s apart at 20 counts/s: a spike on read 4,
    jumps on reads 7 and 10, read 2 flagged beforehand."""
    reads = 12
    time = (10.0 * np.arange(reads, dtype=np.float32)).reshape(-1, 1, 1)
    sci = 20.0 * time
    sci[4] += 800.0
    sci[7:] += 1500.0
    sci[10:] += 1500.0
    err = np.full_like(sci, 10.0)
    dq = np.zeros(sci.shape, np.int16)
    dq[2] = 0x0004
    return sci.astype(np.float32), err, dq, time


def _marked(ax):
    """The role each sample was marked with, in time order."""
    marks = [(float(t), c.get_gid()) for c in ax.collections if c.get_gid() for t in c.get_offsets()[:, 0]]
    return [role for _, role in sorted(marks)]


def _inspected_roles(tool, path, row, col):
    """The "fit" column of ``cridcalc inspect``, which tells the roles its own way."""
    done = tool("inspect", path, "--pixel", f"{row},{col}")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    return [line.split()[5] for line in lines[2:] if line.split()[0].isdigit()]


@pytest.mark.parametrize("source", ["result", "exposure fitted now", "result file"])
def test_samples_are_marked_as_cridcalc_inspect_tells_them(tool, tmp_path, source):
    arrays = _ramp_with_events()
    exposure = cridcalc.Exposure(*arrays, options={"units": "counts"})
    cridcalc.write_exposure(exposure, tmp_path / "in.fits")
    if source == "result":
        shown = cridcalc.fit(*arrays)
    elif source == "result file":
        cridcalc.run_file(tmp_path / "in.fits", tmp_path / "out.fits")
        shown = cridcalc.read_exposure(tmp_path / "out.fits")
    else:
        shown = exposure
    ax = cridcalc.plot_ramp(shown, 0, 0)
    roles = _marked(ax)
    assert roles == _inspected_roles(tool, tmp_path / "in.fits", 0, 0)
    assert [roles[m] for m in (0, 2, 4, 7, 10)] == ["zeroth", "stitched", "spike", "jump", "jump"]
    fitted_lines = [line for line in ax.get_lines() if len(line.get_xdata()) == 2]
    assert len(fitted_lines) == 3  # runs split by the flagged read and the jumps; the spike splits none
    slope = np.diff(fitted_lines[0].get_ydata()) / np.diff(fitted_lines[0].get_xdata())
    assert slope[0] == pytest.approx(20.0, rel=1e-4)


def test_simulated_events_are_marked_as_cridcalc_inspect_tells_them(tool, tmp_path):
    path = tmp_path / "exposure.fits"
    assert tool("simulate", path, "--reads", 10, "--size", "30x30", "--seed", 5,
                "--jump-fraction", 0.3, "--spike-fraction", 0.3).returncode == 0
    exposure = cridcalc.read_exposure(path)
    result = exposure.fit()
    busy = np.argwhere((result.sample_dq[1:] & (cridcalc.SPIKE_FLAG | cridcalc.CR_FLAG)).any(axis=0))[:12]
    for row, col in busy:
        ax = cridcalc.plot_ramp(result, int(row), int(col))
        assert _marked(ax) == _inspected_roles(tool, path, row, col), (row, col)


def test_a_pixel_outside_the_images_is_refused():
    with pytest.raises(IndexError, match="pixel 0,3 is outside the 1 x 1 images"):
        cridcalc.plot_ramp(cridcalc.fit(*_ramp_with_events()), 0, 3)


def test_matplotlib_is_imported_only_for_a_picture():
    code = ("import sys, numpy as np, cridcalc; a = np.ones((2, 1, 1), np.float32); "
            "cridcalc.fit(a, a, np.zeros((2, 1, 1), np.int16), a); print('matplotlib' in sys.modules)")
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"
