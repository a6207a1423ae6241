"""Writes a copy of an exposure file with every image extension tile-compressed
as astropy does it losslessly (GZIP_2 for floats, RICE_1 for integers).

Usage: /usr/bin/python3 tests/install/compress_exposure.py PLAIN COMPRESSED
"""
import sys

from astropy.io import fits


def compressed_copy(src, dst):
    with fits.open(src) as plain:
        hdus = [fits.PrimaryHDU(header=plain[0].header)]
        for h in plain[1:]:
            if not isinstance(h, fits.ImageHDU):
                hdus.append(h.copy())
                continue
            kind = "GZIP_2" if h.data.dtype.kind == "f" else "RICE_1"
            hdus.append(fits.CompImageHDU(h.data, header=h.header, compression_type=kind, quantize_level=0.0))
        fits.HDUList(hdus).writeto(dst)


if __name__ == "__main__":
    compressed_copy(sys.argv[1], sys.argv[2])
