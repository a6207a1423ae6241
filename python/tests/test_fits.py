"""FITS files: the package and the cridcalc tool write the same result
planes, and each reads what the other writes."""
import contextlib
import os

import numpy as np
import pytest
from astropy.io import fits

import cridcalc
from conftest import make_exposure, same_bits

SETTING_KEYWORDS = ("READMODE", "DATAUNIT", "CRTHRESH", "CRREJFST", "ZREADSW", "ZREADTIM", "CRSTEP", "CRRESULT")
LAYOUT_PLANES = ("SCI", "ERR", "DQ", "SAMP", "TIME")
TOOL_OPTIONS = {"units": "--units", "threshold": "--threshold", "reject_first": "--reject-first",
                "readout_mode": "--mode", "zread_switch": "--zread-switch", "zread_time": "--zread-time"}


def _tool_arguments(options):
    arguments = []
    for name, value in options.items():
        if isinstance(value, bool):
            arguments.append(TOOL_OPTIONS[name] if value else "--no-" + TOOL_OPTIONS[name].removeprefix("--"))
        else:
            arguments += [TOOL_OPTIONS[name], str(value)]
    return arguments


def _file_contents(path):
    """Every plane of the layout in a file as stored (name, version, stored
    type, bytes), and the settings keywords, read with astropy alone. Other
    extensions (a simulation's truth), which the tool copies through, are
    the input's, not the step's."""
    with fits.open(path) as hdus:
        images = [(h.header["EXTNAME"], h.header["EXTVER"], h.header["BITPIX"], h.data.tobytes()) for h in hdus[1:]
                  if h.header["EXTNAME"] in LAYOUT_PLANES]
        keywords = {k: hdus[0].header[k] for k in SETTING_KEYWORDS if k in hdus[0].header}
    return images, keywords


def _simulated(tool, path, reads=6, size="40x250", units="counts", seed=3):
    done = tool("simulate", path, "--reads", reads, "--size", size, "--seed", seed, "--units", units)
    assert done.returncode == 0, done.stderr
    return path


@pytest.mark.parametrize("units, options", [
    ("counts", {}),
    ("rate", {"threshold": 3.5, "reject_first": 1}),
    ("counts", {"zread_switch": True, "zread_time": 7.5, "units": "rate"}),
    ("counts", {"readout_mode": "single"}),
])
def test_run_file_writes_what_cridcalc_run_writes(tool, tmp_path, units, options):
    exposure = _simulated(tool, tmp_path / "exposure.fits", units=units)
    done = tool("run", exposure, tmp_path / "tool.fits", *_tool_arguments(options))
    assert done.returncode == 0, done.stderr
    with pytest.warns(UserWarning) if options.get("readout_mode") == "single" else contextlib.nullcontext():
        cridcalc.run_file(exposure, tmp_path / "package.fits", **options)
    tool_images, tool_keywords = _file_contents(tmp_path / "tool.fits")
    package_images, package_keywords = _file_contents(tmp_path / "package.fits")
    assert [image[:3] for image in package_images] == [image[:3] for image in tool_images]
    for ours, theirs in zip(package_images, tool_images):
        assert ours[3] == theirs[3], f"{ours[0]},{ours[1]} differs"
    assert package_keywords == tool_keywords


def test_the_tool_reads_what_the_package_writes(tool, tmp_path):
    original = _simulated(tool, tmp_path / "original.fits", units="rate")
    copy = tmp_path / "copy.fits"
    cridcalc.write_exposure(cridcalc.read_exposure(original), copy)
    for source in (original, copy):
        done = tool("run", source, f"{source}.result", "--threshold", "3")
        assert done.returncode == 0, done.stderr
    assert _file_contents(f"{copy}.result") == _file_contents(f"{original}.result")

    cridcalc.run_file(original, tmp_path / "package.fits", threshold=3.0)
    shown = [tool("inspect", path, "--pixel", "7,240") for path in (tmp_path / "package.fits", f"{original}.result")]
    assert [done.returncode for done in shown] == [0, 0], shown[0].stderr + shown[1].stderr
    assert shown[0].stdout.splitlines()[1:] == shown[1].stdout.splitlines()[1:]  # all but the line naming the file


def test_read_exposure_gives_time_order_and_the_tools_results(tool, tmp_path):
    exposure_path = _simulated(tool, tmp_path / "exposure.fits", reads=5)
    assert tool("run", exposure_path, tmp_path / "result.fits", "--reject-first", "1").returncode == 0
    exposure = cridcalc.read_exposure(exposure_path)
    with fits.open(exposure_path) as hdus:
        assert same_bits(exposure.sci[0], hdus["SCI", 5].data.astype(np.float32))  # EXTVER 5: the zeroth read
        assert same_bits(exposure.time[-1], hdus["TIME", 1].data.astype(np.float32))
    assert exposure.options == {"readout_mode": "multi", "units": "counts", "threshold": 0.0, "reject_first": 0,
                                "zread_switch": False, "zread_time": 0.0}
    assert exposure.result is None

    from_tool = cridcalc.read_exposure(tmp_path / "result.fits")
    fitted = exposure.fit(reject_first=1)
    for name in ("sci", "err", "dq", "samp", "time", "sample_dq"):
        assert same_bits(getattr(from_tool.result, name), getattr(fitted, name)), name
    assert same_bits(from_tool.dq, fitted.sample_dq)
    assert (from_tool.result.threshold, from_tool.result.step_performed) == (4.0, True)


def test_files_round_trip(tool, tmp_path):
    _simulated(tool, tmp_path / "exposure.fits")
    cridcalc.run_file(tmp_path / "exposure.fits", tmp_path / "result.fits", units="rate", threshold=5.0)
    for name in ("exposure.fits", "result.fits"):
        first = cridcalc.read_exposure(tmp_path / name)
        cridcalc.write_exposure(first, tmp_path / f"again-{name}")
        # The simulation's truth images are not part of an exposure: only the layout's planes come back.
        kept = [image for image in _file_contents(tmp_path / name)[0] if image[0] in LAYOUT_PLANES]
        assert _file_contents(tmp_path / f"again-{name}") == (kept, _file_contents(tmp_path / name)[1])
        again = cridcalc.read_exposure(tmp_path / f"again-{name}")
        assert again.options == first.options
        for plane in ("sci", "err", "dq", "time"):
            assert same_bits(getattr(again, plane), getattr(first, plane))


def test_unsigned_dq_planes_are_read_as_the_same_bits(tmp_path):
    sci, err, dq, time = make_exposure(3, 4, 5, seed=9)
    dq[1, 2, 3] = np.int16(-0x8000 | cridcalc.CR_FLAG)
    hdus = [fits.PrimaryHDU()]
    for g in range(3):
        for name, cube in (("SCI", sci), ("ERR", err), ("DQ", dq.view(np.uint16)), ("TIME", time)):
            hdus.append(fits.ImageHDU(cube[2 - g], name=name, ver=g + 1))
    fits.HDUList(hdus).writeto(tmp_path / "unsigned.fits")
    with fits.open(tmp_path / "unsigned.fits") as stored:
        assert stored["DQ", 2].header["BZERO"] == 32768
    assert same_bits(cridcalc.read_exposure(tmp_path / "unsigned.fits").dq, dq)


def _write(path, hdus):
    fits.HDUList([fits.PrimaryHDU()] + hdus).writeto(path)
    return path


def _reads(count, shape=(4, 5), **replace):
    """The image extensions of `count` reads; `replace` maps (name, version) to other data."""
    kinds = {"SCI": np.float32, "ERR": np.float32, "DQ": np.int16, "TIME": np.float32}
    return [fits.ImageHDU(replace.get(f"{name}{ver}", np.zeros(shape, kind)), name=name, ver=ver)
            for ver in range(1, count + 1) for name, kind in kinds.items()]


@pytest.mark.parametrize("hdus, header, text", [
    (_reads(2)[:-1], {}, "missing extension TIME,2"),
    (_reads(2) + _reads(1), {}, "duplicated extension SCI,1"),
    (_reads(2, SCI2=np.zeros((4, 6), np.float32)), {}, "SCI,2 is 4 x 6 but SCI,1 is 4 x 5"),
    (_reads(2, ERR1=np.zeros((4, 5), np.float64)), {}, "ERR,1 holds float64 data, not 32-bit float"),
    (_reads(2, DQ2=np.zeros((4, 5), np.int32)), {}, "DQ,2 holds int32 data, not 16-bit integer"),
    (_reads(2, TIME1=np.zeros((2, 4, 5), np.float32)), {}, "TIME,1 has 3 axes"),
    ([], {}, "not an exposure file"),
    (_reads(2), {"DATAUNIT": "ADU"}, "DATAUNIT = 'ADU' is not one of COUNTS, RATE"),
    (_reads(2), {"CRTHRESH": -1.0}, "CRTHRESH must be 0 or above"),
    (_reads(2), {"CRREJFST": 1.5}, "CRREJFST must be a whole number"),
    (_reads(2), {"ZREADSW": 1}, "ZREADSW is not a logical value"),
], ids=lambda v: None)
def test_bad_files_are_refused_naming_the_file(tmp_path, hdus, header, text):
    primary = fits.PrimaryHDU()
    primary.header.update(header)
    fits.HDUList([primary] + hdus).writeto(tmp_path / "bad.fits")
    with pytest.raises(ValueError, match=f"bad.fits: .*{text}"):
        cridcalc.read_exposure(tmp_path / "bad.fits")


def test_not_a_fits_file(tmp_path):
    (tmp_path / "text.fits").write_text("hello\n")
    with pytest.raises(ValueError, match="text.fits: not a FITS file"):
        cridcalc.read_exposure(tmp_path / "text.fits")
    with pytest.raises(FileNotFoundError, match="none.fits: no such file"):
        cridcalc.read_exposure(tmp_path / "none.fits")


def _exposure_file(path, reads=4, **options):
    arrays = make_exposure(reads, 6, 7, seed=reads)
    cridcalc.write_exposure(cridcalc.Exposure(*arrays, options={"units": "counts", **options}), path)
    return path


def test_run_file_refuses_to_overwrite_unless_asked(tmp_path):
    exposure = _exposure_file(tmp_path / "exposure.fits")
    out = tmp_path / "out.fits"
    out.write_bytes(b"keep me")
    with pytest.raises(FileExistsError, match="out.fits: already exists"):
        cridcalc.run_file(exposure, out)
    assert out.read_bytes() == b"keep me"
    cridcalc.run_file(exposure, out, overwrite=True)
    assert cridcalc.read_exposure(out).result is not None
    with pytest.raises(ValueError, match="is the input file"):
        cridcalc.run_file(exposure, exposure, overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["exposure.fits", "out.fits"]


@pytest.mark.parametrize("make, options, error, text", [
    (lambda path: _exposure_file(path, reads=1, zread_switch=True), {}, ValueError, "1 read with zread_switch 1"),
    (lambda path: _write(path, _reads(3)), {}, ValueError, "DATAUNIT is missing"),
    (lambda path: _exposure_file(path), {"threshold": -2.0}, ValueError, "threshold must be"),
], ids=["refused by the library", "no units", "bad option"])
def test_a_failed_run_leaves_no_file_behind(tmp_path, make, options, error, text):
    exposure = make(tmp_path / "exposure.fits")
    with pytest.raises(error, match=text):
        cridcalc.run_file(exposure, tmp_path / "out.fits", **options)
    assert os.listdir(tmp_path) == ["exposure.fits"]


def test_written_files_follow_the_umask(tmp_path):
    previous = os.umask(0o027)
    try:
        _exposure_file(tmp_path / "exposure.fits")
    finally:
        os.umask(previous)
    assert (tmp_path / "exposure.fits").stat().st_mode & 0o777 == 0o640
