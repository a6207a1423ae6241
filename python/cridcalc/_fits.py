"""Exposure and result files in the layout of the ``cridcalc`` tool.

The primary HDU holds no data; its header carries the settings. For stack
group g (g = 0 is the last read) the extensions SCI, ERR (float32), DQ
(int16) and TIME (float32) carry EXTVER g + 1. A result file adds the
settings as used, CRSTEP and CRRESULT, and the result planes SCI, ERR, DQ,
SAMP and TIME with EXTVER 0 ahead of the reads, whose DQ is then the flags
as the step left them.
"""
import os
import tempfile

import numpy as np
from astropy.io import fits

from ._fit import Exposure, Result, _flag_words, fit

READ_PLANES = ("SCI", "ERR", "DQ", "TIME")
RESULT_PLANES = ("SCI", "ERR", "DQ", "SAMP", "TIME")
FLAG_PLANES = ("DQ", "SAMP")
RESULT_VERSION = 0

# Header keywords of the settings, in the order the tool writes them: the
# option of `fit` each one carries, its comment, and how a file's value is
# read and written.
UNITS_NAMES = {"COUNTS": "counts", "RATE": "rate"}
READOUT_NAMES = {"MULTI": "multi", "SINGLE": "single"}


def _named(names):
    def read(path, keyword, value):
        if value not in names:
            raise ValueError(f"{path}: keyword {keyword} = '{value}' is not one of {', '.join(names)}")
        return names[value]

    def write(value):
        return next(name for name, option in names.items() if option == value)

    return read, write


def _threshold(path, keyword, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0.0 <= value < float("inf")):
        raise ValueError(f"{path}: keyword {keyword} must be 0 or above")
    return float(np.float32(value))


def _whole(path, keyword, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != int(value) or not 0 <= value <= 32767:
        raise ValueError(f"{path}: keyword {keyword} must be a whole number from 0 to 32767")
    return int(value)


def _logical(path, keyword, value):
    if not isinstance(value, bool):
        raise ValueError(f"{path}: keyword {keyword} is not a logical value (T or F)")
    return value


def _number(path, keyword, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{path}: keyword {keyword} is not a number")
    return float(value)


SETTINGS = (
    ("READMODE", "readout_mode", "readout mode: MULTI (processed) or SINGLE", *_named(READOUT_NAMES)),
    ("DATAUNIT", "units", "units of SCI and ERR: COUNTS or RATE", *_named(UNITS_NAMES)),
    ("CRTHRESH", "threshold", "rejection threshold, sigma (0: default 4)", _threshold, float),
    ("CRREJFST", "reject_first", "samples after the zeroth read rejected", _whole, int),
    ("ZREADSW", "zread_switch", "zeroth-read substitution enabled", _logical, bool),
    ("ZREADTIM", "zread_time", "time given to substituted pixels, s", _number, float),
)


def _read_options(path, header):
    return {option: read(path, keyword, header[keyword])
            for keyword, option, _, read, _ in SETTINGS if keyword in header}


def _image_extensions(path, hdus):
    """The extensions this layout names, by (EXTNAME, EXTVER)."""
    found = {}
    for index, hdu in enumerate(hdus[1:], start=2):
        name = hdu.header.get("EXTNAME")
        if not isinstance(hdu, fits.ImageHDU) or name not in READ_PLANES + RESULT_PLANES:
            continue
        key = (name, hdu.header.get("EXTVER", 1))
        if key in found:
            raise ValueError(f"{path}: duplicated extension {name},{key[1]} (HDU {index})")
        if hdu.header.get("NAXIS") != 2:
            raise ValueError(f"{path}: extension {name},{key[1]} has {hdu.header.get('NAXIS')} axes, not 2")
        found[key] = hdu
    return found


def _count_reads(path, found):
    versions = [version for name, version in found if version != RESULT_VERSION]
    if not versions:
        raise ValueError(f"{path}: no SCI, ERR, DQ or TIME extensions: not an exposure file")
    reads = max(versions)
    for version in range(1, reads + 1):
        for name in READ_PLANES:
            if (name, version) not in found:
                raise ValueError(f"{path}: missing extension {name},{version}")
    return reads


def _plane(path, found, name, version, shape):
    """One image's data, checked for its type and size."""
    data = found[name, version].data
    flags = name in FLAG_PLANES
    kind_ok = data.dtype.kind in "iu" if flags else data.dtype.kind == "f"
    if not kind_ok or data.dtype.itemsize != (2 if flags else 4):
        wanted = "16-bit integer" if flags else "32-bit float"
        raise ValueError(f"{path}: extension {name},{version} holds {data.dtype.name} data, not {wanted}")
    if data.shape != shape:
        raise ValueError(f"{path}: extension {name},{version} is {data.shape[0]} x {data.shape[1]} but SCI,1 is "
                         f"{shape[0]} x {shape[1]}: reads of different sizes")
    return _flag_words(data) if flags else data


def _time_ordered(path, found, name, reads, shape):
    """The planes of one name as a cube in time order: EXTVER reads first."""
    cube = np.empty((reads,) + shape, np.int16 if name in FLAG_PLANES else np.float32)
    for k in range(reads):
        cube[k] = _plane(path, found, name, reads - k, shape)
    return cube


def _open(path):
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file")
    if os.path.isdir(path):
        raise IsADirectoryError(f"{path}: is a folder, not a FITS file")
    try:
        return fits.open(path, mode="readonly")
    except OSError as error:
        raise ValueError(f"{path}: not a FITS file ({error})") from None


def read_exposure(path):
    """Reads an exposure file or a result file of the ``cridcalc`` tool.

    Parameters
    ----------
    path : str or path-like

    Returns
    -------
    Exposure
        ``sci``, ``err``, ``dq``, ``time`` of shape (nreads, nrows, ncols)
        in time order (index 0 is the zeroth read, EXTVER nreads in the
        file); ``options`` from the primary header (settings the header
        lacks are left out); ``result`` with the result planes of a result
        file, else None. DQ planes stored as unsigned 16-bit are read as
        the same bits.

    Raises
    ------
    FileNotFoundError, ValueError
        No such file; not a FITS file; missing, duplicated or misshapen
        extensions; reads of different sizes or types; settings that are
        not known. The text names the file.
    """
    path = os.fspath(path)
    with _open(path) as hdus:
        options = _read_options(path, hdus[0].header)
        found = _image_extensions(path, hdus)
        reads = _count_reads(path, found)
        shape = found["SCI", 1].data.shape
        cubes = {name: _time_ordered(path, found, name, reads, shape) for name in READ_PLANES}
        exposure = Exposure(cubes["SCI"], cubes["ERR"], cubes["DQ"], cubes["TIME"], options)
        if all((name, RESULT_VERSION) in found for name in RESULT_PLANES):
            planes = {name.lower(): np.array(_plane(path, found, name, RESULT_VERSION, shape),
                                             np.int16 if name in FLAG_PLANES else np.float32)
                      for name in RESULT_PLANES}
            header = hdus[0].header
            exposure.result = Result(**planes, sample_dq=exposure.dq, threshold=options.get("threshold", 0.0),
                                     step_performed=bool(header.get("CRSTEP", True)), messages=(), exposure=exposure)
    return exposure


def _image(name, version, data):
    header = fits.Header()
    header["EXTNAME"] = (name, "plane name")
    header["EXTVER"] = (version, "0: result of the step" if version == RESULT_VERSION else
                        "stack group + 1 (1 = last read)")
    return fits.ImageHDU(data, header)


def _hdus(exposure):
    primary = fits.PrimaryHDU()
    for keyword, option, comment, _, write in SETTINGS:
        if option in exposure.options:
            primary.header[keyword] = (write(exposure.options[option]), comment)
    hdus = [primary]
    result = exposure.result
    if result is not None:
        primary.header["CRTHRESH"] = (float(result.threshold), "rejection threshold used, sigma")
        primary.header["CRSTEP"] = (bool(result.step_performed), "the step was performed")
        primary.header["CRRESULT"] = (0, "do_cridcalc result: 0 success, 1 failure")
        hdus += [_image(name, RESULT_VERSION, getattr(result, name.lower())) for name in RESULT_PLANES]
    reads = exposure.sci.shape[0]
    cubes = {"SCI": exposure.sci, "ERR": exposure.err, "DQ": _flag_words(np.asarray(exposure.dq)),
             "TIME": exposure.time}
    for group in range(reads):
        hdus += [_image(name, group + 1, np.asarray(cubes[name][reads - 1 - group])) for name in READ_PLANES]
    return fits.HDUList(hdus)


def _file_mode():
    """Read and write for all, less the process's umask, as for any new file."""
    try:
        with open("/proc/self/status") as status:
            mask = next(int(line.split()[1], 8) for line in status if line.startswith("Umask:"))
    except (OSError, StopIteration):
        mask = os.umask(0)
        os.umask(mask)
    return 0o666 & ~mask


def _check_output(path, overwrite, inputs=()):
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"{path}: its folder {folder} does not exist")
    if not os.path.lexists(path):
        return
    if os.path.isdir(path):
        raise IsADirectoryError(f"{path}: is a folder")
    if any(os.path.exists(source) and os.path.samefile(source, path) for source in inputs):
        raise ValueError(f"{path}: is the input file, which is never modified; choose another output")
    if not overwrite:
        raise FileExistsError(f"{path}: already exists (give overwrite=True to replace it)")


def _publish(hdus, path, overwrite):
    """Writes the file under a hidden name in the target's folder and gives
    it its name only when complete, so that no half-written file is ever
    seen under that name."""
    folder, base = os.path.split(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix=f".{base}.part-{os.getpid()}-", dir=folder)
    try:
        os.fchmod(descriptor, _file_mode())
        with os.fdopen(descriptor, "wb") as stream:
            hdus.writeto(stream)
            stream.flush()
            os.fsync(stream.fileno())
        if overwrite:
            os.replace(temporary, path)
        else:
            # link() refuses an existing name, so nothing that appeared meanwhile is lost.
            try:
                os.link(temporary, path)
            except FileExistsError:
                raise FileExistsError(f"{path}: already exists (give overwrite=True to replace it)") from None
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)


def write_exposure(exposure, path, *, overwrite=False):
    """Writes an exposure (or, when it holds a result, a result file) in the
    tool's layout, atomically.

    Parameters
    ----------
    exposure : Exposure
        Arrays in time order; they are written as EXTVER nreads (the zeroth
        read) down to 1 (the last read).
    path : str or path-like
    overwrite : bool
        Replace an existing file; otherwise an existing file is refused
        with FileExistsError.
    """
    path = os.fspath(path)
    _check_output(path, overwrite)
    _publish(_hdus(exposure), path, overwrite)


def run_file(inp, out, *, overwrite=False, **options):
    """Runs the step on an exposure file and writes the result file, as
    ``cridcalc run IN OUT`` does.

    Parameters
    ----------
    inp : str or path-like
        The exposure file, never modified.
    out : str or path-like
        The result file to write, atomically; refused if it exists, unless
        ``overwrite``, and refused if it is ``inp``.
    **options
        Settings of `fit`, each overriding the file's header.

    Returns
    -------
    Result
        What was written.
    """
    inp, out = os.fspath(inp), os.fspath(out)
    _check_output(out, overwrite, inputs=(inp,))
    exposure = read_exposure(inp)
    settings = {**exposure.options, **options}
    if "units" not in settings:
        raise ValueError(f"{inp}: keyword DATAUNIT is missing; give units='counts' or units='rate'")
    result = fit(exposure.sci, exposure.err, exposure.dq, exposure.time, **settings)
    written = Exposure(exposure.sci, exposure.err, result.sample_dq, exposure.time, result.exposure.options, result)
    _publish(_hdus(written), out, overwrite)
    return result
