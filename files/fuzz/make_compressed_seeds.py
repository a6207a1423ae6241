"""Writes the reader fuzzer's seeds of compressed planes: tiny cube
exposures (3 reads of 8 x 8 pixels) whose SCI, ERR, DQ and TIME cubes are
tile-compressed by astropy with each of CFITSIO's methods, lossless and,
for the float planes, quantized (dithered, HCOMPRESS smoothed).

    /usr/bin/python3 files/fuzz/make_compressed_seeds.py files/fuzz/corpus
"""
import os
import sys

import numpy as np
from astropy.io import fits

# name: the method, and whether floats are quantized (lossless otherwise).
SEEDS = {
    "compressed_rice_lossless": ("RICE_1", False),
    "compressed_rice_quantized": ("RICE_1", True),
    "compressed_gzip1_lossless": ("GZIP_1", False),
    "compressed_gzip2_quantized": ("GZIP_2", True),
    "compressed_hcompress_lossless": ("HCOMPRESS_1", False),
    "compressed_hcompress_quantized": ("HCOMPRESS_1", True),
    "compressed_plio": ("PLIO_1", False),
}


def planes(rng):
    reads, rows, cols = 3, 8, 8
    time = np.broadcast_to((2.0 + 10.0 * np.arange(reads))[:, None, None], (reads, rows, cols)).astype(np.float32)
    sci = np.round(1000.0 + 5.0 * time + rng.normal(0, 20, time.shape)).astype(np.float32)
    err = np.sqrt(400.0 + sci).astype(np.float32)
    dq = np.where(rng.random(time.shape) < 0.1, 4, 0).astype(np.int16)
    return {"SCI": sci, "ERR": err, "DQ": dq, "TIME": time}


def compressed(name, data, method, quantized):
    """Quantized floats where asked; otherwise lossless, which only GZIP
    offers floats: the others take the values as whole numbers."""
    options = {"tile_shape": (1, 8, 8)}
    if quantized and data.dtype.kind == "f":
        options.update(quantize_level=4.0, quantize_method=1, dither_seed=7)
        if method == "HCOMPRESS_1":
            options.update(hcomp_scale=1.5, hcomp_smooth=True)
    else:
        options["quantize_level"] = 0.0
        if data.dtype.kind == "f" and not method.startswith("GZIP"):
            data = data.astype(np.int32)
    return fits.CompImageHDU(data, name=name, compression_type=method, **options)


def main(folder):
    rng = np.random.default_rng(26)
    arrays = planes(rng)
    for seed, (method, quantized) in SEEDS.items():
        primary = fits.PrimaryHDU()
        primary.header.update({"DATAUNIT": "COUNTS", "READMODE": "MULTI"})
        hdus = [primary] + [compressed(name, data, method, quantized) for name, data in arrays.items()]
        fits.HDUList(hdus).writeto(os.path.join(folder, seed), overwrite=True)


if __name__ == "__main__":
    main(sys.argv[1])
