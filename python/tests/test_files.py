"""The file layer on every way a valid exposure may be stored, against the
plain file bit for bit, and on hostile files: each written by astropy, the
independent yardstick, and read through both front ends."""
import gzip
import os
import shutil
import subprocess

import numpy as np
import pytest
from astropy.io import fits

import cridcalc
from conftest import as_cube, make_exposure, same_bits

PLANES = ("SCI", "ERR", "DQ", "TIME")
RESULTS = ("sci", "err", "dq", "samp", "time", "sample_dq")


def _exposure():
    """Counts as a detector writes them (whole numbers, 0 to 65535), DQ words
    with bit 15 among their flags, one time per read."""
    sci, err, dq, time = make_exposure(6, 9, 13, seed=8)
    sci = np.clip(np.nan_to_num(np.round(sci + 1000.0), nan=0.0), 0, 65535).astype(np.float32)
    dq = dq.copy()
    dq[2, 1:4, 2] |= np.int16(-0x8000)
    return sci, err, dq, time


def _primary():
    primary = fits.PrimaryHDU()
    primary.header.update({"DATAUNIT": "COUNTS", "READMODE": "MULTI"})
    return primary


def _per_read(arrays, image=fits.ImageHDU, stored=lambda name, plane: plane):
    reads = arrays[0].shape[0]
    hdus = [_primary()]
    for g in range(reads):
        for name, cube in zip(PLANES, arrays):
            hdus.append(image(stored(name, np.ascontiguousarray(cube[reads - 1 - g])), name=name, ver=g + 1))
    return hdus


def _cube(arrays, image=fits.ImageHDU, time=None):
    hdus = [_primary()] + [image(np.ascontiguousarray(cube), name=name) for name, cube in zip(PLANES[:3], arrays)]
    return hdus + [time(arrays[3]) if time else image(np.ascontiguousarray(arrays[3]), name="TIME")]


def _compressed(data, name, ver=None):
    """Lossless tile compression: GZIP for floats, Rice for integers."""
    kind = "GZIP_2" if data.dtype.kind == "f" else "RICE_1"
    hdu = fits.CompImageHDU(data, name=name, compression_type=kind, quantize_level=0.0)
    if ver is not None:
        hdu.header["EXTVER"] = ver
    return hdu


def _table_time(time):
    return fits.BinTableHDU.from_columns([fits.Column(name="TIME", format="E", array=time[:, 0, 0])], name="TIME")


def _stored_as_detectors_do(name, plane):
    """SCI as unsigned 16-bit counts, ERR and TIME as doubles, DQ as unsigned words."""
    if name == "SCI":
        return plane.astype(np.uint16)
    if name == "DQ":
        return plane.view(np.uint16)
    return plane.astype(np.float64)


def _write(path, hdus):
    fits.HDUList(hdus).writeto(path)
    return path


def _gzipped(path):
    with open(path, "rb") as plain, gzip.open(f"{path}.gz", "wb") as packed:
        shutil.copyfileobj(plain, packed)
    return f"{path}.gz"


VARIANTS = {
    "cube": lambda a, p: _write(p, _cube(a)),
    "per read, tile-compressed": lambda a, p: _write(p, _per_read(a, _compressed)),
    "cube, tile-compressed": lambda a, p: _write(p, _cube(a, _compressed)),
    "cube, TIME a table column": lambda a, p: _write(p, _cube(a, time=_table_time)),
    "per read, integer and double planes": lambda a, p: _write(p, _per_read(a, stored=_stored_as_detectors_do)),
    "per read, gzip": lambda a, p: _gzipped(_write(p, _per_read(a))),
    "cube, tile-compressed, gzip": lambda a, p: _gzipped(_write(p, _cube(a, _compressed))),
}


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """The exposure as plain float32 and int16 images, and its results."""
    folder = tmp_path_factory.mktemp("plain")
    arrays = _exposure()
    path = _write(folder / "plain.fits", _per_read(arrays))
    return arrays, path, cridcalc.run_file(path, folder / "plain-result.fits").result()


@pytest.mark.parametrize("variant", VARIANTS)
def test_every_stored_variant_gives_the_plain_files_bits(tool, tmp_path, plain, variant):
    arrays, _, expected = plain
    path = VARIANTS[variant](arrays, tmp_path / "variant.fits")
    for memmap in (True, False):
        read = cridcalc.read_exposure(path, memmap=memmap)
        for name, want in zip(("sci", "err", "dq", "time"), arrays):
            assert same_bits(as_cube(getattr(read, name), want.shape), want), (name, memmap)
        fitted = read.fit()  # streamed from the file
        loaded = cridcalc.fit(*(np.asarray(getattr(read, name)) for name in ("sci", "err", "dq", "time")),
                              **read.options)
        for name in RESULTS:
            assert same_bits(getattr(fitted, name), getattr(expected, name)), (name, memmap)
            assert same_bits(getattr(loaded, name), getattr(expected, name)), (name, memmap)
    result = cridcalc.run_file(path, tmp_path / "package.fits").result()
    done = tool("run", path, tmp_path / "tool.fits", "--quiet")
    assert done.returncode == 0, done.stderr
    from_tool = cridcalc.read_exposure(tmp_path / "tool.fits").result
    for name in RESULTS:
        assert same_bits(getattr(result, name), getattr(expected, name)), name
        assert same_bits(getattr(from_tool, name), getattr(expected, name)), name


def test_plain_planes_read_as_astropy_reads_them(plain):
    arrays, path, _ = plain
    read = cridcalc.read_exposure(path)
    with fits.open(path) as hdus:
        for name, cube in zip(PLANES, (read.sci, read.err, read.dq, as_cube(read.time, read.shape))):
            reads = cube.shape[0]
            assert all(same_bits(cube[reads - ver], hdus[name, ver].data.astype(cube.dtype)) for ver in range(1, reads + 1))


@pytest.mark.parametrize("stored", ["per read", "per read, tile-compressed", "cube, tile-compressed"])
def test_mapped_and_on_demand_planes_index_as_the_loaded_arrays(tmp_path, plain, stored):
    arrays = plain[0]
    path = _write(tmp_path / "e.fits", _cube(arrays, _compressed) if stored.startswith("cube")
                  else _per_read(arrays, _compressed if "compressed" in stored else fits.ImageHDU))
    read = cridcalc.read_exposure(path)
    lazy = isinstance(read.sci, cridcalc.PlaneStack)
    assert lazy == ("compressed" in stored)
    assert lazy or not (read.sci.flags.writeable or read.sci.flags.owndata)  # mapped onto the file
    for key in (2, -1, (slice(None), slice(1, 3)), (slice(1, 4), 2, slice(None, None, 2)), ([0, 2],),
                (Ellipsis, 3), (slice(None), -2, [1, 4])):
        assert same_bits(read.sci[key], arrays[0][key]), key
        assert same_bits(read.dq[key], arrays[2][key]), key
    with pytest.raises(IndexError):
        read.sci[:, 9]


def test_hdulists_and_file_objects_are_read_as_their_files(plain):
    arrays, path, expected = plain
    with fits.open(path) as hdus, open(path, "rb") as stream:
        for source in (hdus, stream):
            read = cridcalc.read_exposure(source)
            assert read.path == os.fspath(path)
            assert all(same_bits(as_cube(getattr(read, name), want.shape), want)
                       for name, want in zip(("sci", "err", "dq", "time"), arrays))
    with pytest.raises(TypeError, match="read_exposure takes a path, an astropy HDUList or a file object, not int"):
        cridcalc.read_exposure(3)


def _card_replaced(old, new):
    def edit(path):
        data = open(path, "rb").read()
        assert old.encode() in data, old
        open(path, "wb").write(data.replace(old.encode(), new.encode().ljust(len(old)), 1))
    return edit


def _catalogue_compressed():
    """A compressed image that is no plane of the exposure."""
    return fits.CompImageHDU(np.arange(64, dtype=np.int16).reshape(8, 8), name="MASK", compression_type="RICE_1",
                             tile_shape=(4, 8))


def _with_vector_time(arrays):
    vector = np.repeat(arrays[3][:, 0, 0][:, None], 2, axis=1)
    return _cube(arrays, time=lambda _: fits.BinTableHDU.from_columns(
        [fits.Column(name="TIME", format="2E", array=vector)], name="TIME"))


def _cut_after(count):
    def edit(path):
        with fits.open(path) as f:
            end = f.fileinfo(count)["hdrLoc"]
        os.truncate(path, end)
    return edit


HOSTILE = {
    "ZTILE1 0 in a compressed extension": (lambda a: _per_read(a) + [_catalogue_compressed()],
                                           _card_replaced("ZTILE1  =                    8", "ZTILE1  =                    0"),
                                           "has ZTILE1 outside 1 to ZNAXIS1"),
    "ZTILE1 without its value's blank": (lambda a: _per_read(a) + [_catalogue_compressed()],
                                         _card_replaced("ZTILE1  =                    8", "ZTILE1  =0                   8"),
                                         "has a ZTILE1 card without a value"),
    "ZTILE1 twice, one of them no number": (lambda a: _per_read(a) + [_catalogue_compressed()],
                                            _card_replaced("ZTILE2  =                    1", "ZTILE1  =                    )"),
                                            "has ZTILE1 twice"),
    "TIME column of two values per row": (_with_vector_time, None,
                                          "TIME column holds 2 values per row, not one time per read"),
    "GCOUNT 0": (_per_read, _card_replaced("GCOUNT  =                    1", "GCOUNT  =                    0"),
                 "not a sound FITS file: the header of HDU 2 has GCOUNT 0, not 1"),
    "a header without END": (_per_read, _card_replaced("END" + " " * 77, "COMMENT"),
                             "has no END card: it runs into the next HDU's header"),
    "cut at an HDU boundary": (_per_read, _cut_after(7), "missing extension DQ,2 (the file ends after HDU 7"),
    "cut inside the data": (_per_read, lambda p: os.truncate(p, os.path.getsize(p) - 2870), "is truncated: HDU 25 needs"),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_files_are_refused_with_their_reason(tool, tmp_path, case):
    make, edit, text = HOSTILE[case]
    arrays = make_exposure(6, 4, 8, seed=2)
    path = _write(tmp_path / "bad.fits", make(arrays))
    if edit:
        edit(path)
    with pytest.raises(ValueError, match="bad.fits: .*" + text.replace("(", "\\(")):
        cridcalc.read_exposure(path)
    for command in (["run", path, tmp_path / "out.fits"], ["inspect", path, "--pixel", "0,0"]):
        refused = tool(*command)
        assert refused.returncode == 1 and "bad.fits': " in refused.stderr and text in refused.stderr, refused.stderr


def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "exposure.fits"
    os.mkfifo(fifo)
    done = subprocess.run([os.environ["CRIDCALC_TOOL"], "run", fifo, tmp_path / "out.fits", "--units", "counts"],
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 1 and "is not a regular file" in done.stderr, done.stderr
    with pytest.raises(ValueError, match="exposure.fits: is not a regular file"):
        cridcalc.read_exposure(fifo)


def test_one_read_exposures_are_fitted_by_both_front_ends(tool, tmp_path):
    exposure = cridcalc.Exposure(*make_exposure(1, 3, 4, seed=5), options={"units": "counts"})
    cridcalc.write_exposure(exposure, tmp_path / "one.fits")
    result = cridcalc.run_file(tmp_path / "one.fits", tmp_path / "package.fits").result()
    assert not result.samp.any()  # the zeroth read alone: no sample to fit
    assert tool("run", tmp_path / "one.fits", tmp_path / "tool.fits").returncode == 0
    for path in ("package.fits", "tool.fits"):
        shown = tool("inspect", tmp_path / path, "--pixel", "1,2")
        assert shown.returncode == 0, shown.stderr
    with pytest.raises(ValueError, match="one.fits: .*1 read"):
        cridcalc.run_file(tmp_path / "one.fits", tmp_path / "switched.fits", zread_switch=True)


def test_result_planes_are_in_the_unit_of_the_reads_sci(tmp_path):
    hdus = _per_read(make_exposure(3, 4, 5, seed=1))
    for hdu in hdus[1:]:
        hdu.header["BUNIT"] = {"SCI": "adu", "ERR": "count", "TIME": "s"}.get(hdu.name, "")
    path = _write(tmp_path / "adu.fits", hdus)
    cridcalc.run_file(path, tmp_path / "result.fits")
    with fits.open(tmp_path / "result.fits") as result:
        assert (result["SCI", 0].header["BUNIT"], result["ERR", 0].header["BUNIT"]) == ("adu", "adu")


def test_a_result_file_saved_from_python_reads_back_as_the_tools(tool, tmp_path):
    arrays = make_exposure(4, 5, 6, seed=9)
    result = cridcalc.fit(*arrays)
    cridcalc.write_result(result, tmp_path / "saved.fits", arrays[0], arrays[1], arrays[3])
    back = cridcalc.read_exposure(tmp_path / "saved.fits")
    for name in RESULTS:
        assert same_bits(getattr(back.result, name), getattr(result, name)), name
    assert tool("inspect", tmp_path / "saved.fits", "--pixel", "2,3").returncode == 0


def test_run_file_warns_and_counts_as_fit_does(tool, plain, tmp_path):
    arrays, path, _ = plain
    text = "^reject_first 9 rejects every one of the 5 reads after the zeroth read: no pixel has a sample to fit$"
    with pytest.warns(UserWarning, match=text):
        run = cridcalc.run_file(path, tmp_path / "out.fits", reject_first=9)
    with pytest.warns(UserWarning, match=text):
        in_memory = cridcalc.fit(*arrays, units="counts", readout_mode="multi", reject_first=9)
    assert run.summary() == in_memory.summary() and str(run) == f"{tmp_path / 'out.fits'}: {in_memory.summary()}"
    done = tool("run", path, tmp_path / "tool.fits", "--reject-first", 9)
    assert f"warning: {text[1:-1]}" in done.stderr and str(run.summary()) in done.stderr


@pytest.mark.parametrize("options, error, text", [
    ({"tresh": 5}, TypeError, r"^run_file\(\) got an unexpected keyword argument 'tresh'$"),
    ({"threads": 0}, ValueError, "threads must be None or from 1 to 1024, not 0"),
], ids=["misspelt setting", "no threads"])
def test_run_file_names_itself_in_its_refusals(plain, tmp_path, options, error, text):
    with pytest.raises(error, match=text):
        cridcalc.run_file(plain[1], tmp_path / "out.fits", **options)
    assert not (tmp_path / "out.fits").exists()


def test_the_optimal_methods_result_file_holds_its_variance_parts(tool, tmp_path):
    arrays = _exposure()
    exposure = cridcalc.Exposure(*arrays, options={"units": "counts"})
    cridcalc.write_exposure(exposure, tmp_path / "in.fits")
    result = cridcalc.run_file(tmp_path / "in.fits", tmp_path / "out.fits", method="optimal", read_noise=20.0).result()
    expected = cridcalc.fit(*arrays, method="optimal", read_noise=20.0)
    mapped = cridcalc.read_exposure(tmp_path / "in.fits").fit(method="optimal", read_noise=20.0)
    for name in RESULTS + ("var_poisson", "var_rnoise"):
        assert same_bits(getattr(result, name), getattr(expected, name)), name
        assert same_bits(getattr(mapped, name), getattr(expected, name)), name
    with fits.open(tmp_path / "out.fits") as f:
        assert f[0].header["METHOD"] == "OPTIMAL" and f[0].header["RDNOISE"] == 20.0
        assert same_bits(f["VAR_POISSON", 0].data.astype(np.float32), expected.var_poisson)
        assert same_bits(f["VAR_RNOISE", 0].data.astype(np.float32), expected.var_rnoise)
    # Refitted by the exact method: the variance parts go with the old results.
    cridcalc.run_file(tmp_path / "out.fits", tmp_path / "exact.fits", reprocess=True, method="exact")
    with fits.open(tmp_path / "exact.fits") as f:
        assert not any(hdu.name.startswith("VAR_") for hdu in f)
    assert tool("inspect", tmp_path / "out.fits", "--pixel", "2,3").returncode == 0


@pytest.mark.parametrize("plane", ["sci", "samp", "var_rnoise"])
def test_a_result_plane_of_another_shape_is_refused_before_it_is_read(tmp_path, plane):
    arrays = _exposure()
    result = cridcalc.fit(*arrays, units="counts", method="optimal", read_noise=20.0)
    setattr(result, plane, getattr(result, plane)[:-1])
    with pytest.raises(ValueError, match=f"{plane} has shape"):
        result.save(tmp_path / "saved.fits", arrays[0], arrays[1], arrays[3])
    assert not (tmp_path / "saved.fits").exists()


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "compressed"])
def test_a_saved_optimal_result_is_the_file_a_run_writes(tmp_path, compress):
    arrays = _exposure()
    cridcalc.write_exposure(cridcalc.Exposure(*arrays, options={"units": "counts"}), tmp_path / "in.fits")
    options = {"units": "counts", "readout_mode": "multi", "method": "optimal", "read_noise": 20.0, "gain": 2.0}
    cridcalc.run_file(tmp_path / "in.fits", tmp_path / "run.fits", compress=compress, **options)
    result = cridcalc.fit(*arrays, **options)
    result.save(tmp_path / "saved.fits", arrays[0], arrays[1], arrays[3], compress=compress)
    listed = result.to_hdulist(arrays[0], arrays[1], arrays[3])
    with fits.open(tmp_path / "run.fits") as run, fits.open(tmp_path / "saved.fits") as saved:
        names = [(h.name, h.ver) for h in run]
        assert [(h.name, h.ver) for h in saved] == [(h.name, h.ver) for h in listed] == names
        assert names[6:8] == [("VAR_POISSON", 0), ("VAR_RNOISE", 0)]
        for other in (saved, listed):
            assert all(same_bits(a.data, b.data) for a, b in zip(run[1:], other[1:]))
        for name in ("VAR_POISSON", "VAR_RNOISE"):
            assert saved[name, 0].header == listed[name, 0].header == run[name, 0].header
            # The result planes written, the variance parts among them, are compressed alike.
            assert isinstance(saved[name, 0], fits.CompImageHDU) == isinstance(run[name, 0], fits.CompImageHDU) == compress
        assert [isinstance(h, fits.CompImageHDU) for h in run] == [
            compress and (h.ver == 0 or h.name == "DQ") for h in run]
    back = cridcalc.read_exposure(tmp_path / "saved.fits").result
    for name in ("var_poisson", "var_rnoise"):
        assert same_bits(getattr(back, name), getattr(result, name)), name
    # The exact method's result (its variance parts 0) writes none.
    cridcalc.fit(*arrays).save(tmp_path / "exact.fits", arrays[0], arrays[1], arrays[3])
    with fits.open(tmp_path / "exact.fits") as f:
        assert not any(hdu.name.startswith("VAR_") for hdu in f)
