"""FITS files: the package and the cridcalc tool write the same result
planes, and each reads what the other writes."""
import contextlib
import os
import re

import numpy as np
import pytest
from astropy.io import fits

import cridcalc
from cridcalc._version import VERSION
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


def _file_contents(path, planes=None):
    """Every extension of a file as stored (name, version, stored type,
    bytes), or those named in `planes`, and the settings keywords, read
    with astropy alone."""
    with fits.open(path) as hdus:
        images = [(h.header["EXTNAME"], h.header.get("EXTVER"), h.header["BITPIX"], h.data.tobytes()) for h in hdus[1:]
                  if planes is None or h.header["EXTNAME"] in planes]
        keywords = {k: hdus[0].header[k] for k in SETTING_KEYWORDS if k in hdus[0].header}
    return images, keywords


DATE_LIKE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")


def _headers(path):
    """Every header's keywords and values in order, the date of processing
    (DATE, and within HISTORY) left out: what a user comparing two result
    files sees."""
    with fits.open(path) as hdus:
        return [[(card.keyword, DATE_LIKE.sub("<date>", card.value) if card.keyword == "HISTORY" else card.value)
                 for card in hdu.header.cards if card.keyword != "DATE"] for hdu in hdus]


def _assert_same_files(ours, theirs):
    assert _headers(ours) == _headers(theirs)
    our_images, their_images = _file_contents(ours)[0], _file_contents(theirs)[0]
    assert [image[:3] for image in our_images] == [image[:3] for image in their_images]
    for mine, other in zip(our_images, their_images):
        assert mine[3] == other[3], f"{mine[0]},{mine[1]} differs"


def _simulated(tool, path, reads=6, size="250x40", units="counts", seed=3):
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
    _assert_same_files(tmp_path / "package.fits", tmp_path / "tool.fits")


def _described_primary(**settings):
    """A primary header as an observatory's file carries one, and settings
    spelt as users spell them."""
    primary = fits.PrimaryHDU()
    primary.header.update({"OBJECT": "NGC 1234", "DATE-OBS": "2024-03-01T02:03:04", "INSTRUME": "NIRCAM",
                           "DATAUNIT": "counts", "READMODE": "multi", "ZREADSW": 1, **settings})
    primary.header.add_history("dark subtracted")
    return primary


def _described(hdu, name):
    """An extension named in lower case, with the keywords a user keeps: WCS, BUNIT."""
    hdu.header["EXTNAME"] = name.lower()
    hdu.header.update({"BUNIT": "DN", "CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN", "CRPIX1": 3.0, "CRPIX3": 1.0})
    return hdu


def _catalogue():
    return fits.BinTableHDU.from_columns([fits.Column(name="STAR", format="J", array=np.arange(3))], name="STARS")


def _per_read_file(path, arrays):
    reads = arrays[0].shape[0]
    hdus = [_described_primary()]
    for g in range(reads):
        for name, cube in zip(("SCI", "ERR", "DQ", "TIME"), arrays):
            hdus.append(_described(fits.ImageHDU(cube[reads - 1 - g], name=name, ver=g + 1), name))
    fits.HDUList(hdus + [_catalogue()]).writeto(path)
    return path


def _time_column(time):
    return fits.BinTableHDU.from_columns([fits.Column(name="time", format="D", array=time[:, 0, 0].astype(float))],
                                         name="time")


CUBE_TIMES = {"cube": lambda time: _described(fits.ImageHDU(time, name="TIME"), "TIME"),
              "vector": lambda time: fits.ImageHDU(np.ascontiguousarray(time[:, 0, 0]), name="TIME"),
              "table": _time_column}


def _cube_file(path, arrays, times="cube"):
    sci, err, dq, time = arrays
    hdus = [_described_primary(), _described(fits.ImageHDU(sci, name="SCI"), "SCI"),
            _described(fits.ImageHDU(err, name="ERR"), "ERR"), _described(fits.ImageHDU(dq.view(np.uint16)), "DQ"),
            _catalogue(), CUBE_TIMES[times](time)]
    fits.HDUList(hdus).writeto(path)
    return path


EXPOSURE_FILES = {
    "simulated": lambda tool, path: _simulated(tool, path),
    "per read": lambda tool, path: _per_read_file(path, make_exposure(5, 9, 11, seed=4)),
    **{f"cube, TIME as {times}": lambda tool, path, times=times: _cube_file(path, make_exposure(5, 9, 11, seed=4), times)
       for times in CUBE_TIMES},
}


@pytest.mark.parametrize("kind", EXPOSURE_FILES)
def test_run_file_and_cridcalc_run_write_the_same_file(tool, tmp_path, kind):
    exposure = EXPOSURE_FILES[kind](tool, tmp_path / "exposure.fits")
    done = tool("run", exposure, tmp_path / "tool.fits", "--quiet")
    assert done.returncode == 0, done.stderr
    cridcalc.run_file(exposure, tmp_path / "package.fits")
    _assert_same_files(tmp_path / "package.fits", tmp_path / "tool.fits")
    # Each reads the other's: the tool shows the package's pixel as its own.
    shown = [tool("inspect", path, "--pixel", "3,4") for path in (tmp_path / "package.fits", tmp_path / "tool.fits")]
    assert [done.returncode for done in shown] == [0, 0], shown[0].stderr + shown[1].stderr
    assert shown[0].stdout.splitlines()[1:] == shown[1].stdout.splitlines()[1:]
    from_tool, fitted = cridcalc.read_exposure(tmp_path / "tool.fits"), cridcalc.read_exposure(exposure).fit()
    for name in ("sci", "err", "dq", "samp", "time", "sample_dq"):
        assert same_bits(getattr(from_tool.result, name), getattr(fitted, name)), name


def test_result_headers_carry_the_input_and_the_run(tmp_path):
    exposure = _cube_file(tmp_path / "exposure.fits", make_exposure(3, 4, 5, seed=2))
    cridcalc.run_file(exposure, tmp_path / "result.fits", threshold=5.0)
    with fits.open(tmp_path / "result.fits") as hdus:
        primary = hdus[0].header
        assert (primary["OBJECT"], primary["DATAUNIT"], primary["CRTHRESH"]) == ("NGC 1234", "COUNTS", 5.0)
        assert (primary["CREATOR"], primary["CRINFILE"]) == (f"cridcalc {VERSION}", "exposure.fits")
        assert list(primary["HISTORY"])[0] == "dark subtracted" and "CRTHRESH=5 (used 5)" in str(primary["HISTORY"])
        assert [(h.name, h.ver, h.header.get("BUNIT")) for h in hdus[1:6]] == [
            ("SCI", 0, "DN"), ("ERR", 0, "DN"), ("DQ", 0, None), ("SAMP", 0, None), ("TIME", 0, "s")]
        assert "CRPIX1" in hdus["SCI", 0].header and "CRPIX3" not in hdus["SCI", 0].header
        assert hdus["DQ", 1].data.shape == (3, 4, 5) and hdus["DQ", 1].header["CTYPE1"] == "RA---TAN"


def test_a_simulations_truth_names_its_reads_in_time_order(tool, tmp_path):
    path = _simulated(tool, tmp_path / "simulated.fits")
    exposure = cridcalc.read_exposure(path)
    reads = exposure.shape[0]
    with fits.open(path) as hdus:
        for name, extension in (("jump_read", "JUMPREAD"), ("spike_read", "SPIKREAD")):
            extver = hdus[extension].data
            assert extver.any(), name  # the simulation has some
            assert same_bits(exposure.truth[name], np.where(extver > 0, reads - extver, -1).astype(np.int16)), name
        assert same_bits(exposure.truth["rate"], hdus["TRUERATE"].data.astype(np.float32))
    # The jump's counts arrive at that read of the samples, in time order.
    jump, size = exposure.truth["jump_read"], exposure.truth["jump_size"]
    rows, cols = np.nonzero((jump > 0) & (size > 500) & (exposure.truth["spike_read"] < 0))
    steps = np.diff(np.asarray(exposure.sci)[:, rows, cols], axis=0)
    assert len(rows) and (np.argmax(steps, axis=0) + 1 == jump[rows, cols]).all()


def test_saved_results_keep_the_callers_header_and_say_where_they_come_from(tmp_path):
    exposure_path = _per_read_file(tmp_path / "exposure.fits", make_exposure(3, 4, 5, seed=2))
    users = fits.Header({"OBJECT": "M 31", "DATE-OBS": "2026-01-02T03:04:05", "CTYPE1": "RA---TAN",
                         "CRVAL1": 10.68, "CRTHRESH": 99.0, "DATE": "1999-01-01"})
    users.add_history("flat fielded")
    sci, err, dq, time = make_exposure(3, 4, 5, seed=2)
    exposure = cridcalc.read_exposure(exposure_path)
    cases = [("memory.fits", cridcalc.fit(sci, err, dq, time), (sci, err, time), None),
             ("file.fits", exposure.fit(), (exposure.sci, exposure.err, exposure.time), "exposure.fits")]
    for name, result, arrays, crinfile in cases:
        result.save(tmp_path / name, *arrays, header=users)
        listed = result.to_hdulist(*arrays, header=users)
        with fits.open(tmp_path / name) as saved:
            for primary in (saved[0].header, listed[0].header):
                assert (primary["OBJECT"], primary["DATE-OBS"]) == ("M 31", "2026-01-02T03:04:05")
                assert "CTYPE1" not in primary  # the axes' keywords describe the result planes
            for hdus in (saved, listed):
                assert (hdus["SCI", 0].header["CTYPE1"], hdus["TIME", 0].header["CRVAL1"]) == ("RA---TAN", 10.68)
            for primary in (saved[0].header, listed[0].header):
                assert primary["CRTHRESH"] == 4.0 and primary["DATE"] != "1999-01-01"  # the writer's own
                assert primary["CREATOR"] == f"cridcalc {VERSION}" and primary.get("CRINFILE") == crinfile
                history = [str(line) for line in primary["HISTORY"]]
                assert history[0] == "flat fielded" and history[1].startswith(f"cridcalc {VERSION} ")
                assert ("on exposure.fits:" in history[1]) == (crinfile is not None)
            assert [h.name for h in saved] == [h.name for h in listed]
            assert all(same_bits(a.data, b.data) for a, b in zip(saved[1:], listed[1:]))


@pytest.mark.parametrize("times", CUBE_TIMES)
def test_a_cube_gives_the_results_of_the_same_exposure_per_read(tmp_path, times):
    arrays = make_exposure(4, 6, 7, seed=8)
    cube = cridcalc.run_file(_cube_file(tmp_path / "cube.fits", arrays, times), tmp_path / "cube-result.fits").result()
    per_read = cridcalc.run_file(_per_read_file(tmp_path / "reads.fits", arrays), tmp_path / "reads-result.fits").result()
    for name in ("sci", "err", "dq", "samp", "time", "sample_dq"):
        assert same_bits(getattr(cube, name), getattr(per_read, name)), name
    assert same_bits(cridcalc.read_exposure(tmp_path / "cube-result.fits").dq, per_read.sample_dq)


@pytest.mark.parametrize("kind", ["simulated", "cube, TIME as table"])
def test_a_processed_file_is_refitted_only_when_asked_and_as_before_the_step(tool, tmp_path, kind):
    exposure = EXPOSURE_FILES[kind](tool, tmp_path / "exposure.fits")
    first = tmp_path / "first.fits"
    cridcalc.run_file(exposure, first, threshold=4.0)
    with pytest.raises(ValueError, match="first.fits: was already processed by cridcalc .*reprocess=True"):
        cridcalc.run_file(first, tmp_path / "again.fits")
    with pytest.raises(ValueError, match="already processed by cridcalc .*reprocess=True"):
        cridcalc.read_exposure(first).fit()
    assert not (tmp_path / "again.fits").exists()
    again = cridcalc.run_file(first, tmp_path / "again.fits", reprocess=True, threshold=5.0).result()
    done = tool("run", first, tmp_path / "tool-again.fits", "--reprocess", "--threshold", "5", "--quiet")
    assert done.returncode == 0, done.stderr
    _assert_same_files(tmp_path / "again.fits", tmp_path / "tool-again.fits")
    # The reads refitted as they were before the first run: a fresh run at 5, bit for bit.
    fresh = cridcalc.run_file(exposure, tmp_path / "fresh.fits", threshold=5.0).result()
    in_memory = cridcalc.read_exposure(first).fit(reprocess=True, threshold=5.0)
    for name in ("sci", "err", "dq", "samp", "time", "sample_dq"):
        assert same_bits(getattr(again, name), getattr(fresh, name)), name
        assert same_bits(getattr(in_memory, name), getattr(fresh, name)), name


def test_the_tool_reads_what_the_package_writes(tool, tmp_path):
    original = _simulated(tool, tmp_path / "original.fits", units="rate")
    copy = tmp_path / "copy.fits"
    cridcalc.write_exposure(cridcalc.read_exposure(original), copy)
    for source in (original, copy):
        done = tool("run", source, f"{source}.result", "--threshold", "3")
        assert done.returncode == 0, done.stderr
    # The copy holds the exposure alone, without the simulation's truth.
    assert _file_contents(f"{copy}.result", LAYOUT_PLANES) == _file_contents(f"{original}.result", LAYOUT_PLANES)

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
                                "zread_switch": False, "zread_time": 0.0, "method": "exact", "read_noise": 0.0,
                                "gain": 1.0}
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
        assert _file_contents(tmp_path / f"again-{name}") == _file_contents(tmp_path / name, LAYOUT_PLANES)
        again = cridcalc.read_exposure(tmp_path / f"again-{name}")
        assert again.options == first.options
        for plane in ("sci", "err", "dq", "time"):
            assert same_bits(getattr(again, plane), getattr(first, plane))


def test_compressed_writes_hold_the_plain_bits(tool, tmp_path):
    exposure = _simulated(tool, tmp_path / "exposure.fits")
    cridcalc.run_file(exposure, tmp_path / "plain.fits")
    cridcalc.run_file(exposure, tmp_path / "packed.fits", compress=True)
    done = tool("run", exposure, tmp_path / "tool.fits", "--compress")
    assert done.returncode == 0, done.stderr
    _assert_same_files(tmp_path / "packed.fits", tmp_path / "tool.fits")
    result = cridcalc.read_exposure(tmp_path / "plain.fits")
    cridcalc.write_result(result.result, tmp_path / "saved.fits", result.sci, result.err, result.time, compress=True)
    for packed in ("packed.fits", "saved.fits"):
        with fits.open(tmp_path / packed) as hdus:
            assert all(isinstance(h, fits.CompImageHDU) for h in hdus[1:] if h.name == "DQ" or h.ver == 0)
        again = cridcalc.read_exposure(tmp_path / packed)
        for plane in ("sci", "err", "dq", "time"):
            assert same_bits(getattr(again, plane), getattr(result, plane))
        for plane in ("sci", "err", "dq", "samp", "time"):
            assert same_bits(getattr(again.result, plane), getattr(result.result, plane))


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


def _raw_card(keyword, value):
    """Rewrites a file's primary card `keyword` as `value`, as astropy would not write it."""
    def rewrite(path):
        data = bytearray(path.read_bytes())
        at = data.index(f"{keyword:8}=".encode())
        data[at:at + 80] = f"{keyword:8}= {value:>20}".ljust(80).encode()
        path.write_bytes(bytes(data))
    return rewrite


def _with_extver(hdus, version):
    hdu = hdus[-1]
    if version is None:
        del hdu.header["EXTVER"]
    else:
        hdu.header["EXTVER"] = version
    return hdus


def _numbered_from_zero(count):
    hdus = _reads(count)
    for hdu in hdus:
        hdu.header["EXTVER"] -= 1
    return hdus


@pytest.mark.parametrize("hdus, header, edit, text", [
    (_reads(2)[:-1], {}, None, "missing extension TIME,2"),
    (_reads(2) + _reads(1), {}, None, "duplicated extension SCI,1"),
    (_reads(2, SCI2=np.zeros((4, 6), np.float32)), {}, None, "SCI,2 is 4 x 6 but SCI,1 is 4 x 5"),
    (_reads(2, DQ2=np.zeros((4, 5), np.int32)), {}, None, "DQ,2 holds 32-bit integer data, not 8- or 16-bit integer flags"),
    (_reads(2, DQ2=np.zeros((4, 5), np.uint32)), {}, None, "DQ,2 holds unsigned 32-bit integer data"),
    (_reads(2, TIME1=np.zeros((2, 4, 5), np.float32)), {}, None, "TIME,1 has 3 axes"),
    ([], {}, None, "not an exposure file"),
    (_reads(2), {"DATAUNIT": "ADU"}, None, "DATAUNIT = 'ADU' is not one of COUNTS, RATE"),
    (_reads(2), {"CRTHRESH": -1.0}, None, "keyword CRTHRESH: reject_threshold -1 is not allowed"),
    (_reads(2), {"CRTHRESH": True}, None, "keyword CRTHRESH is not a number"),
    (_reads(2), {"CRTHRESH": 0.0}, _raw_card("CRTHRESH", "NAN"), "keyword CRTHRESH is not a number"),
    (_reads(2), {"ZREADTIM": 0.0}, _raw_card("ZREADTIM", "NAN"), "keyword ZREADTIM is not a number"),
    (_reads(2), {"CRREJFST": 1.5}, None, "keyword CRREJFST: reject_first 1.5 is not allowed"),
    (_reads(2), {"ZREADSW": "yes"}, None, "ZREADSW is not a logical value"),
    (_numbered_from_zero(3), {"DATAUNIT": "COUNTS"}, None, "has DQ,0 beside its reads: EXTVER 0 is kept for"),
    (_numbered_from_zero(1), {}, None, "reads are numbered from EXTVER 1"),
    (_reads(2) + _with_extver([fits.ImageHDU(np.zeros((4, 5), np.float32), name="SAMP")], 0), {}, None,
     "has SAMP,0 beside its reads"),
    (_with_extver(_reads(2), None), {}, None, "extension TIME \\(HDU 9\\) has no EXTVER: reads need EXTVER"),
    (_with_extver(_reads(2), 1.5), {}, None, "HDU 9 has EXTVER 1.500000, not a whole number 0 or above"),
], ids=lambda v: None)
def test_bad_files_are_refused_naming_the_file_as_the_tool_does(tool, tmp_path, hdus, header, edit, text):
    primary = fits.PrimaryHDU()
    primary.header.update(header)
    fits.HDUList([primary] + hdus).writeto(tmp_path / "bad.fits")
    if edit:
        edit(tmp_path / "bad.fits")
    with pytest.raises(ValueError, match=f"bad.fits: .*{text}"):
        cridcalc.read_exposure(tmp_path / "bad.fits")
    refused = tool("run", tmp_path / "bad.fits", tmp_path / "out.fits", "--units", "counts")
    assert refused.returncode == 1 and re.search(f"bad.fits': .*{text}", refused.stderr), refused.stderr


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
    (lambda path: _exposure_file(path), {"threshold": -2.0}, ValueError, "threshold=-2.0: reject_threshold -2 is not allowed"),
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


def _stored(path):
    """The planes of a file by name and version, as stored, and its settings keywords."""
    images, keywords = _file_contents(path, LAYOUT_PLANES)
    return {(name, ver): (bitpix, data) for name, ver, bitpix, data in images}, keywords


def test_a_saved_result_holds_what_cridcalc_run_writes(tool, tmp_path):
    path = _simulated(tool, tmp_path / "exposure.fits")
    assert tool("run", path, tmp_path / "tool.fits", "--quiet", "--threshold", "3").returncode == 0
    exposure = cridcalc.read_exposure(path)
    result = cridcalc.fit(exposure.sci, exposure.err, exposure.dq, exposure.time, **{**exposure.options, "threshold": 3})
    result.save(tmp_path / "saved.fits", exposure.sci, exposure.err, exposure.time)
    assert _stored(tmp_path / "saved.fits") == _stored(tmp_path / "tool.fits")
    shown = [tool("inspect", tmp_path / name, "--pixel", "7,9").stdout.splitlines()[1:] for name in ("saved.fits", "tool.fits")]
    assert shown[0] == shown[1] and shown[0]
    # A result read from a file saves itself; one of fit needs its inputs.
    cridcalc.read_exposure(tmp_path / "saved.fits").result.save(tmp_path / "again.fits")
    assert _stored(tmp_path / "again.fits") == _stored(tmp_path / "saved.fits")
    with pytest.raises(TypeError, match="save needs sci, err and time"):
        result.save(tmp_path / "none.fits")
    with pytest.raises(FileExistsError):
        result.save(tmp_path / "saved.fits", exposure.sci, exposure.err, exposure.time)


@pytest.mark.parametrize("options", [{}, {"zread_switch": True, "reject_first": 1}, {"readout_mode": "single"}],
                         ids=["defaults", "zeroth-read substitution", "skipped"])
def test_the_summary_counts_as_cridcalc_run_counts(tool, tmp_path, options):
    path = tmp_path / "exposure.fits"
    assert tool("simulate", path, "--reads", 6, "--size", "40x50", "--seed", 4, "--jump-fraction", 0.2,
                "--spike-fraction", 0.2).returncode == 0
    done = tool("run", path, tmp_path / "out.fits", *_tool_arguments(options))
    assert done.returncode == 0, done.stderr
    tool_line = done.stderr.splitlines()[-1].split(f"'{tmp_path / 'out.fits'}': ", 1)[1]
    with pytest.warns(UserWarning) if options.get("readout_mode") == "single" else contextlib.nullcontext():
        result = cridcalc.read_exposure(path).fit(**options)
    assert str(result.summary()).startswith(tool_line) and tool_line in repr(result)
