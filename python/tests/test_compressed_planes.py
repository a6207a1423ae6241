"""Compressed planes whose tiles make CFITSIO's decoders fail, crash or
divide by zero, and decoders that cannot run: each is refused in one line
naming the plane, by the tool (exit 1) and in Python (an exception, the
interpreter alive), since the tiles are decoded in a helper process. The
files are written by astropy and their bytes edited here."""
import gzip
import os
import stat

import numpy as np
import pytest
from astropy.io import fits

import cridcalc
from conftest import make_exposure

PLANES = ("SCI", "ERR", "DQ", "TIME")
REAL_DECODER = os.environ.get("CRIDCALC_BUILT_UNPACK", "")  # the build's helper


def _exposure(path, sci1):
    """Two reads of 16 x 16 pixels, SCI,1 stored as `sci1` makes it from its counts."""
    arrays = make_exposure(2, 16, 16, seed=4)
    primary = fits.PrimaryHDU()
    primary.header.update({"DATAUNIT": "COUNTS", "READMODE": "MULTI"})
    hdus = [primary]
    for ver in (1, 2):
        for name, cube in zip(PLANES, arrays):
            plane = np.ascontiguousarray(cube[2 - ver])
            if (name, ver) == ("SCI", 1):
                counts = np.clip(np.nan_to_num(np.round(plane + 1000.0)), 0, 30000).astype(np.int16)
                hdus.append(sci1(counts))
            else:
                hdus.append(fits.ImageHDU(plane, name=name, ver=ver))
    hdus[1].header["EXTVER"] = 1
    fits.HDUList(hdus).writeto(path)
    return path


def _compressed(kind, **options):
    return lambda counts: fits.CompImageHDU(counts, name="SCI", compression_type=kind, tile_shape=(16, 16), **options)


def _table_of(path):
    """Where SCI,1's table rows and heap start in the file, as astropy reads them."""
    with fits.open(path, disable_image_compression=True) as f:
        rows = f.fileinfo(1)["datLoc"]
        return rows, rows + f[1].header["NAXIS1"] * f[1].header["NAXIS2"]


def _edit(path, at, new):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(new)


def _heap_byte(offset, value):
    return lambda path: _edit(path, _table_of(path)[1] + offset, bytes([value]))


def _first_descriptor(count, offset):
    return lambda path: _edit(path, _table_of(path)[0], count.to_bytes(4, "big") + offset.to_bytes(4, "big"))


def _cards(*replacements):
    def edit(path):
        raw = open(path, "rb").read()
        for old, new in replacements:
            assert len(old) == len(new) and raw.count(old.encode()) == 1, old
            raw = raw.replace(old.encode(), new.encode())
        open(path, "wb").write(raw)
    return edit


def _decoder_under(limit):
    """The decoder started by a script that lowers one of its limits first."""
    def decoder(folder):
        script = folder / "limited-unpack"
        script.write_text(f"#!/bin/sh\nulimit {limit}\nexec {REAL_DECODER} \"$@\"\n")
        script.chmod(script.stat().st_mode | stat.S_IXUSR)
        return str(script)
    return decoder


CANNOT = "SCI,1: its compressed data cannot be decoded ("
# name: SCI,1's storage, an edit of the file's bytes, the decoder (None: the
# build's), and the refusal.
REFUSED = {
    # HCOMPRESS's stream starts with its width: 2^24 + 16 columns overflow
    # the decoder's buffer.
    "an HCOMPRESS tile wider than its tile": (_compressed("HCOMPRESS_1"), _heap_byte(2, 1), None,
                                              CANNOT + "the decoder stopped with signal"),
    # CFITSIO allocates what a tile's descriptor says, here beyond the
    # decoder's address space.
    "a RICE tile of 2 GB": (_compressed("RICE_1"), _first_descriptor(0x7FFFFFFF, 0), None,
                           CANNOT + "the decoder refused it: could not allocate memory)"),
    "a PLIO tile beyond its heap": (_compressed("PLIO_1"), _first_descriptor(8, 0x7FFFFF00), None,
                                    CANNOT + "the decoder refused it: "),
    # CFITSIO takes ZVAL1 as the Rice block size whatever ZNAME1 names.
    "ZVAL1 0 with ZNAME1 renamed": (_compressed("RICE_1"),
                                    _cards(("ZNAME1  = 'BLOCKSIZE'", "ZNAME1  = 'NOTBLOCKS'"),
                                           ("ZVAL1   =                   32", "ZVAL1   =                    0")),
                                    None, CANNOT + "the decoder stopped with signal 8)"),
    "a decoder killed by its output limit": (_compressed("GZIP_2"), None, _decoder_under("-f 1"),
                                             CANNOT + "the decoder wrote more than the images (signal 25)"),
    "a decoder missing": (_compressed("GZIP_2"), None, lambda folder: str(folder / "no-unpack"),
                          CANNOT + "no decoder: "),
}


@pytest.mark.parametrize("case", REFUSED)
def test_compressed_planes_that_cannot_be_decoded_are_refused(tool, tmp_path, monkeypatch, case):
    storage, edit, decoder, text = REFUSED[case]
    path = _exposure(tmp_path / "bad.fits", storage)
    if edit:
        edit(path)
    if decoder:
        monkeypatch.setenv("CRIDCALC_UNPACK", decoder(tmp_path))
    for call in (lambda: cridcalc.read_exposure(path), lambda: cridcalc.run_file(path, tmp_path / "package.fits")):
        with pytest.raises(ValueError, match="bad.fits: " + text.replace("(", "\\(").replace(")", "\\)")):
            call()
    refused = tool("run", path, tmp_path / "tool.fits")
    assert refused.returncode == 1 and len(refused.stderr.strip().splitlines()) == 1, refused.stderr
    assert "bad.fits': " + text in refused.stderr, refused.stderr
    assert not (tmp_path / "tool.fits").exists() and not (tmp_path / "package.fits").exists()


def test_hcompress_smoothing_written_as_a_logical_value_is_read(tmp_path):
    """astropy writes HCOMPRESS's SMOOTH as ZVAL2 = T, which CFITSIO reads as 1."""
    path = _exposure(tmp_path / "smooth.fits", _compressed("HCOMPRESS_1", hcomp_scale=2.5, hcomp_smooth=True))
    assert b"ZVAL2   =                    T" in open(path, "rb").read()
    with fits.open(path) as f:
        expected = f["SCI", 1].data.astype(np.float32)
    assert np.array_equal(cridcalc.read_exposure(path).sci[-1], expected)


def test_a_gzip_fault_names_the_file(tool, tmp_path):
    path = tmp_path / "exposure.fits.gz"
    packed = bytearray(gzip.compress(open(_exposure(tmp_path / "plain.fits", _compressed("RICE_1")), "rb").read()))
    middle = len(packed) // 2
    packed[middle:middle + 64] = bytes(b ^ 0x55 for b in packed[middle:middle + 64])
    path.write_bytes(bytes(packed))
    with pytest.raises(ValueError, match=r"exposure\.fits\.gz: is not a sound gzip file \((?!<fd)"):
        cridcalc.read_exposure(path)
    refused = tool("run", path, tmp_path / "out.fits")
    assert refused.returncode == 1 and "exposure.fits.gz': is not a sound gzip file (" in refused.stderr
    assert "<fd:" not in refused.stderr, refused.stderr
