"""plot_ramp marks each sample by how the fit treated it."""
import dataclasses
import subprocess
import sys

import matplotlib
import numpy as np
import pytest

import cridcalc
from conftest import make_exposure, same_bits
from cridcalc._explain import explain_pixel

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


def _as_the_tool_names(roles):
    """The tool names samples rejected by reject_first and those flagged beforehand alike."""
    return ["stitched" if role == "forced" else role for role in roles]


def _fitted_lines(ax):
    return [line for line in ax.get_lines() if len(line.get_xdata()) == 2]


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
    inputs = {}
    if source == "result":
        shown = cridcalc.fit(*arrays)
        inputs = dict(sci=arrays[0], err=arrays[1], time=arrays[3])
    elif source == "result file":
        cridcalc.run_file(tmp_path / "in.fits", tmp_path / "out.fits")
        shown = cridcalc.read_exposure(tmp_path / "out.fits")
    else:
        shown = exposure
    ax = cridcalc.plot_ramp(shown, 0, 0, **inputs)
    roles = _marked(ax)
    assert roles == _inspected_roles(tool, tmp_path / "in.fits", 0, 0)
    assert [roles[m] for m in (0, 2, 4, 7, 10)] == ["zeroth", "stitched", "spike", "jump", "jump"]
    # Runs split by the flagged read and the jumps (the spike splits none):
    # read 11 alone gets a segment from halfway to read 10.
    lines = _fitted_lines(ax)
    assert [tuple(line.get_xdata()) for line in lines] == [(30.0, 60.0), (80.0, 90.0), (105.0, 110.0)]
    for line in lines:
        assert np.diff(line.get_ydata())[0] / np.diff(line.get_xdata())[0] == pytest.approx(20.0, rel=1e-4)


def test_simulated_events_are_marked_as_cridcalc_inspect_tells_them(tool, tmp_path):
    path = tmp_path / "exposure.fits"
    assert tool("simulate", path, "--reads", 10, "--size", "30x30", "--seed", 5,
                "--jump-fraction", 0.3, "--spike-fraction", 0.3).returncode == 0
    exposure = cridcalc.read_exposure(path)
    result = exposure.fit()
    busy = np.argwhere((result.sample_dq[1:] & (cridcalc.SPIKE_FLAG | cridcalc.CR_FLAG)).any(axis=0))[:12]
    for row, col in busy:
        ax = cridcalc.plot_ramp(result, int(row), int(col), sci=exposure.sci, err=exposure.err, time=exposure.time)
        assert _marked(ax) == _inspected_roles(tool, path, row, col), (row, col)


def test_each_role_has_a_marker_of_its_own():
    styles = cridcalc._plot.STYLES.values()
    assert len({(style["marker"], "facecolors" in style) for style in styles}) == len(styles)


def test_reject_first_and_flags_set_beforehand_are_told_apart(tool, tmp_path):
    arrays = _ramp_with_events()
    cridcalc.write_exposure(cridcalc.Exposure(*arrays, options={"units": "counts", "reject_first": 1}),
                            tmp_path / "in.fits")
    roles = _marked(cridcalc.plot_ramp(cridcalc.read_exposure(tmp_path / "in.fits"), 0, 0))
    assert roles[1:3] == ["forced", "stitched"]
    assert _as_the_tool_names(roles) == _inspected_roles(tool, tmp_path / "in.fits", 0, 0)


def test_negative_indices_count_from_the_end():
    sci, err, dq, time = (np.concatenate([a, a[:, :, ::-1] * 0 + a], axis=2) for a in _ramp_with_events())
    sci[:, 0, 1] *= 2  # pixel 0,-1 rises twice as fast
    result = cridcalc.fit(sci, err, dq, time)
    lines = {index: _fitted_lines(cridcalc.plot_ramp(result, *index, sci=sci, err=err, time=time))
             for index in ((0, 1), (-1, -1), (0, 0), (-1, -2))}
    for one, other in (((0, 1), (-1, -1)), ((0, 0), (-1, -2))):
        assert [tuple(l.get_ydata()) for l in lines[one]] == [tuple(l.get_ydata()) for l in lines[other]]
    assert [tuple(l.get_ydata()) for l in lines[0, 0]] != [tuple(l.get_ydata()) for l in lines[0, 1]]


@pytest.mark.parametrize("row, col, error, text", [
    (0, 3, IndexError, "pixel 0,3 is outside the 1 x 1 images"),
    (-2, 0, IndexError, "pixel -2,0 is outside the 1 x 1 images"),
    (0.0, 0, TypeError, ""),
])
def test_a_pixel_outside_the_images_is_refused(row, col, error, text):
    arrays = _ramp_with_events()
    with pytest.raises(error, match=text):
        cridcalc.plot_ramp(cridcalc.fit(*arrays), row, col, sci=arrays[0], err=arrays[1], time=arrays[3])


def test_a_result_of_fit_needs_its_inputs_to_draw():
    with pytest.raises(TypeError, match="plot_ramp needs sci, err and time, the arrays that were fitted"):
        cridcalc.plot_ramp(cridcalc.fit(*_ramp_with_events()), 0, 0)


def test_matplotlib_is_imported_only_for_a_picture():
    code = ("import sys, numpy as np, cridcalc; a = np.ones((2, 1, 1), np.float32); "
            "cridcalc.fit(a, a, np.zeros((2, 1, 1), np.int16), np.arange(2)); print('matplotlib' in sys.modules)")
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"


@pytest.mark.parametrize("options", [{}, {"units": "rate", "threshold": 3.0}, {"reject_first": 2},
                                     {"zread_switch": True, "zread_time": 1.25}, {"readout_mode": "single"}],
                         ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
def test_the_explained_pixel_has_the_bits_of_the_whole_exposure(options):
    arrays = make_exposure(9, 6, 7, seed=3, units=options.get("units", "counts"))
    result = cridcalc.fit(*arrays, **options)
    sci, err, dq, time = arrays
    settings = cridcalc._fit.Options(**result.options)
    for row in range(6):
        for col in range(7):
            told = explain_pixel(sci[:, row, col], err[:, row, col], dq[:, row, col], time[:, row, col], settings)
            assert same_bits(told.sample_dq, result.sample_dq[:, row, col])
            for name, value in told.fit.items():
                assert same_bits(value, getattr(result, name)[row, col]), (row, col, name)


def test_a_stored_result_that_the_reads_do_not_give_is_said_to_be_so():
    sci, err, dq, time = _ramp_with_events()
    result = cridcalc.fit(sci, err, dq, time)
    ax = cridcalc.plot_ramp(dataclasses.replace(result, samp=result.samp + 1), 0, 0, sci=sci, err=err, time=time)
    assert "not what the reads give now" in ax.get_title()
    assert "not what" not in cridcalc.plot_ramp(result, 0, 0, sci=sci, err=err, time=time).get_title()


def test_the_title_names_the_file_and_the_pixel_as_the_tool_does(tool, tmp_path):
    # Not square, and named from the end, so that rows, columns, X and Y
    # cannot be swapped or left negative unseen.
    sci, err, dq, time = (np.tile(a, (1, 3, 2)) for a in _ramp_with_events())
    path = str(tmp_path / "in.fits")
    cridcalc.write_exposure(cridcalc.Exposure(sci, err, dq, time), path)
    cases = [
        (cridcalc.read_exposure(path), {}, f"{path}:  row 2, column 0 (X,Y 1,3)"),
        (cridcalc.fit(sci, err, dq, time), dict(sci=sci, err=err, time=time), "row 2, column 0 (X,Y 1,3)"),
    ]
    for source, inputs, name in cases:
        assert cridcalc.plot_ramp(source, -1, -2, **inputs).get_title().splitlines()[0] == name
    assert tool("inspect", path, "--pixel", "2,0").stdout.startswith(f"{path}  row 2, column 0 (X,Y 1,3)  ")
