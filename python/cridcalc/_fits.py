"""Exposure and result files in the layouts of the ``cridcalc`` tool.

The primary HDU holds no data; its header carries the settings. The reads
come in one of two layouts, told apart by shape. Per read: SCI, ERR
(float32), DQ (int16) and TIME (float32) as 2-D images, EXTVER 1 the last
read to EXTVER N the zeroth read. Cubes: SCI, ERR and DQ as one 3-D image
each, the planes in time order; TIME a cube too, or one time per read as a
1-D image or the column TIME of a table named TIME. A result file adds the
result keywords and the result planes SCI, ERR, DQ, SAMP and TIME with
EXTVER 0 ahead of the input's extensions, whose DQ is then the flags as the
step left them. Names of extensions and values of keywords are matched
without regard to case.
"""
import dataclasses
import datetime
import math
import os
import re
import tempfile
from typing import Optional

import numpy as np
from astropy.io import fits
from astropy.io.fits.verify import VerifyError

from ._fit import Exposure, Result, _flag_words, fit
from ._version import VERSION

READ_PLANES = ("SCI", "ERR", "DQ", "TIME")
RESULT_PLANES = ("SCI", "ERR", "DQ", "SAMP", "TIME")
FLAG_PLANES = ("DQ", "SAMP")
RESULT_VERSION = 0
CREATOR = f"cridcalc {VERSION}"

UNITS_NAMES = {"COUNTS": "counts", "RATE": "rate"}
READOUT_NAMES = {"MULTI": "multi", "SINGLE": "single"}


# Header keywords of the settings, in the order the tool writes them: the
# option of `fit` each one carries, its comment, and how a file's value is
# read and written.
def _named(names):
    def read(path, keyword, value):
        if not isinstance(value, str) or value.strip().upper() not in names:
            raise ValueError(f"{path}: keyword {keyword} = '{value}' is not one of {', '.join(names)}")
        return names[value.strip().upper()]

    def write(value):
        return next(name for name, option in names.items() if option == value)

    return read, write


def _number(path, keyword, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{path}: keyword {keyword} is not a number")
    if not math.isfinite(value):
        raise ValueError(f"{path}: keyword {keyword} is not a finite number")
    return float(value)


def _threshold(path, keyword, value):
    value = _number(path, keyword, value)
    if not 0.0 <= value <= 3.4e38:
        raise ValueError(f"{path}: keyword {keyword} must be 0 or above")
    return float(np.float32(value))


def _whole(path, keyword, value):
    value = _number(path, keyword, value)
    if value != int(value) or not 0 <= value <= 32767:
        raise ValueError(f"{path}: keyword {keyword} must be a whole number from 0 to 32767")
    return int(value)


def _logical(path, keyword, value):
    """T or F; a number, as FITS readers take it, is true unless 0."""
    if not isinstance(value, (bool, int, float)):
        raise ValueError(f"{path}: keyword {keyword} is not a logical value (T or F)")
    return bool(value)


SETTINGS = (
    ("READMODE", "readout_mode", "readout mode: MULTI (processed) or SINGLE", *_named(READOUT_NAMES)),
    ("DATAUNIT", "units", "units of SCI and ERR: COUNTS or RATE", *_named(UNITS_NAMES)),
    ("CRTHRESH", "threshold", "rejection threshold, sigma (0: default 4)", _threshold, float),
    ("CRREJFST", "reject_first", "samples after the zeroth read rejected", _whole, int),
    ("ZREADSW", "zread_switch", "zeroth-read substitution enabled", _logical, bool),
    ("ZREADTIM", "zread_time", "time given to substituted pixels, s", _number, float),
)
# What a run adds to the primary header; a file that carries these was processed.
RESULT_KEYWORDS = ("CRSTEP", "CRRESULT")
RUN_KEYWORDS = tuple(keyword for keyword, *_ in SETTINGS) + RESULT_KEYWORDS + ("DATE", "CREATOR", "CRINFILE")


def _keyword(path, header, keyword):
    """A keyword's value; one astropy cannot parse (NAN, say) is no number."""
    try:
        return header[keyword]
    except VerifyError:
        raise ValueError(f"{path}: keyword {keyword} is not a number") from None


def _read_options(path, header):
    return {option: read(path, keyword, _keyword(path, header, keyword))
            for keyword, option, _, read, _ in SETTINGS if keyword in header}


# The layout of an exposure file, found from its headers before any data are read.

BITPIX_NAMES = {8: "8-bit integer", 16: "16-bit integer", 32: "32-bit integer", 64: "64-bit integer",
                -32: "32-bit float", -64: "64-bit float"}


@dataclasses.dataclass
class _Extension:
    number: int  # HDU number, 1 = primary, as the tool counts them
    hdu: object
    name: str    # EXTNAME, upper case
    ver: int     # EXTVER, 1 when absent
    has_ver: bool
    naxis: int
    role: Optional[str] = None  # "read" or "result"; None: copied through

    @property
    def label(self):
        return f"{self.name},{self.ver}"

    @property
    def stored(self):
        """BITPIX and the scaling, as stored: astropy's data already applies them."""
        header = self.hdu.header
        return header["BITPIX"], header.get("BSCALE", 1.0), header.get("BZERO", 0.0)

    def type_found(self):
        bitpix, bscale, bzero = self.stored
        name = BITPIX_NAMES.get(bitpix, f"BITPIX {bitpix}")
        if bitpix < 0 or (bscale, bzero) == (1, 0):
            return name
        if bscale == 1 and bitpix > 8 and bzero == 2 ** (bitpix - 1):
            return "unsigned " + name
        return name + " scaled by BSCALE/BZERO"

    def type_fits(self, plane):
        bitpix, bscale, bzero = self.stored
        if plane in FLAG_PLANES:
            # astropy stores unsigned flag words with BZERO 32768
            return bitpix == 16 and bscale == 1 and bzero in (0, 32768)
        return bitpix == -32

    @property
    def rows_cols(self):
        return self.hdu.header.get("NAXIS2", 0), self.hdu.header.get("NAXIS1", 0)


@dataclasses.dataclass
class _Layout:
    path: str
    extensions: list
    processed: bool
    cube: bool = False
    shape: tuple = ()  # (reads, rows, cols)
    planes: dict = dataclasses.field(default_factory=dict)   # name: extensions per read in time order, or the cube
    read_times: Optional[np.ndarray] = None                   # one time per read, when TIME holds no image of them
    results: dict = dataclasses.field(default_factory=dict)  # name: the EXTVER 0 plane

    def fail(self, what):
        raise ValueError(f"{self.path}: {what}")


def _describe(path, number, hdu):
    header = hdu.header
    name = str(header.get("EXTNAME", "")).strip().upper()
    ver = header.get("EXTVER")
    has_ver = ver is not None
    if has_ver and (isinstance(ver, bool) or not isinstance(ver, (int, float))):
        raise ValueError(f"{path}: keyword EXTVER is not a number")
    if has_ver and (not math.isfinite(ver) or ver != math.floor(ver) or ver < 0):
        raise ValueError(f"{path}: HDU {number} has EXTVER {ver:f}, not a whole number 0 or above")
    image = isinstance(hdu, (fits.ImageHDU, fits.CompImageHDU))
    return _Extension(number, hdu, name, int(ver) if has_ver else 1, has_ver, header.get("NAXIS", 0) if image else -1)


class _LayoutBuilder:
    """Sorts the extensions into reads, result planes and others, with the
    tool's checks and words."""

    def __init__(self, path, hdus):
        primary = hdus[0].header
        self.layout = _Layout(path, [_describe(path, n, hdu) for n, hdu in enumerate(hdus[1:], start=2)],
                              processed=any(keyword in primary for keyword in RESULT_KEYWORDS))
        self.per_read, self.cubes, self.results = {}, {}, {}
        self.time_table = next((e for e in self.layout.extensions if e.name == "TIME" and e.naxis < 0
                                and isinstance(e.hdu, fits.BinTableHDU) and not isinstance(e.hdu, fits.CompImageHDU)),
                               None)

    def build(self):
        layout = self.layout
        for extension in layout.extensions:
            self._classify(extension)
        if self.cubes and self.per_read:
            cube, single = min(self.cubes.values(), key=_key), min(self.per_read.values(), key=_key)
            layout.fail(f"mixes cubes ({cube.label} has {cube.naxis} axes) with reads stored one per extension "
                        f"({single.label})")
        self._build_cube() if self.cubes else self._build_per_read()
        self._check_results()
        return layout

    def _classify(self, e):
        fail = self.layout.fail
        if e.naxis < 0 or e.name not in READ_PLANES + ("SAMP",):
            return
        if e.has_ver and e.ver == RESULT_VERSION:
            e.role = "result"
            self._add(self.results, e)
            return
        if e.name == "SAMP":  # beside the reads: not the tool's
            return
        if e.naxis == 3 or (e.naxis == 1 and e.name == "TIME"):
            self._add(self.cubes, e)
            return
        if e.naxis != 2:
            fail(f"extension {e.label} has {e.naxis} axes, not 2 (one read) or 3 (a cube of reads)")
        if not e.has_ver:
            fail(f"extension {e.name} (HDU {e.number}) has no EXTVER: reads need EXTVER, 1 for the last read to N "
                 "for the zeroth read")
        self._add(self.per_read, e)

    def _add(self, into, e):
        key = (e.name, e.ver)
        if key in into:
            self.layout.fail(f"duplicated extension {e.label} (HDUs {into[key].number} and {e.number})")
        if e.role != "result":
            e.role = "read"
            if not e.type_fits(e.name):
                wanted = "16-bit integer" if e.name in FLAG_PLANES else "32-bit float"
                self.layout.fail(f"extension {e.label} holds {e.type_found()} data, not {wanted}")
        into[key] = e

    def _set_shape(self, reads, rows, cols):
        fail = self.layout.fail
        if rows < 1 or cols < 1:
            fail("the SCI images are empty")
        if reads > 32767:
            fail(f"{reads} reads: more than the 32767 an exposure can have")
        self.layout.shape = (reads, rows, cols)

    def _expect_size(self, e, what):
        rows, cols = self.layout.shape[1:]
        if e.rows_cols != (rows, cols):
            self.layout.fail(f"extension {e.label} is {e.rows_cols[0]} x {e.rows_cols[1]} but {what} is {rows} x "
                             f"{cols}: reads of different sizes")

    def _build_cube(self):
        layout = self.layout
        layout.cube = True
        by_name = {name: e for (name, _), e in sorted(self.cubes.items())}
        sci = by_name.get("SCI")
        if sci is None or sci.naxis != 3:
            layout.fail("a cube exposure needs SCI as a 3-D image")
        self._set_shape(sci.hdu.header["NAXIS3"], *sci.rows_cols)
        reads = layout.shape[0]
        for name in READ_PLANES:
            e = by_name.get(name)
            if e is None and name == "TIME" and self.time_table is not None:
                layout.read_times = self._table_times()
            elif e is None:
                layout.fail(f"missing extension {name} (a 3-D image of every read)")
            elif e.naxis == 1:
                layout.read_times = self._checked_times(e.hdu.data, f"extension {e.label}")
            else:
                self._expect_size(e, "SCI")
                if e.hdu.header["NAXIS3"] != reads:
                    layout.fail(f"extension {e.label} holds {e.hdu.header['NAXIS3']} reads, SCI {reads}")
                layout.planes[name] = e

    def _checked_times(self, times, what):
        reads = self.layout.shape[0]
        if len(times) != reads:
            self.layout.fail(f"{what} holds {len(times)} times for {reads} reads")
        return np.asarray(times).astype(np.float32)

    def _table_times(self):
        table = self.time_table
        column = next((name for name in table.hdu.columns.names if name.upper() == "TIME"), None)
        if column is None:
            self.layout.fail("the TIME table has no TIME column")
        table.role = "read"
        return self._checked_times(table.hdu.data[column], "the TIME table")

    def _build_per_read(self):
        layout = self.layout
        reads = max((ver for _, ver in self.per_read), default=0)
        if reads == 0 and self.results and not layout.processed:
            layout.fail("reads are numbered from EXTVER 1 (the last read); EXTVER 0 is kept for result planes")
        if reads == 0:
            layout.fail("no SCI, ERR, DQ or TIME extensions: not an exposure file")
        if ("SCI", 1) not in self.per_read:
            layout.fail("missing extension SCI,1")
        self._set_shape(reads, *self.per_read["SCI", 1].rows_cols)
        for name in READ_PLANES:
            layout.planes[name] = []
            for ver in range(reads, 0, -1):
                if (name, ver) not in self.per_read:
                    layout.fail(f"missing extension {name},{ver}")
                self._expect_size(self.per_read[name, ver], "SCI,1")
                layout.planes[name].append(self.per_read[name, ver])

    def _check_results(self):
        """Result planes belong to a processed file only, never beside reads
        of a file that does not say it was processed."""
        if not self.results:
            return
        if not self.layout.processed:
            first = min(self.results.values(), key=_key)
            self.layout.fail(f"has {first.label} beside its reads: EXTVER 0 is kept for the result planes of a "
                             "processed file, and reads are numbered from EXTVER 1 (the last read)")
        for (name, _), e in self.results.items():
            self._expect_size(e, "SCI")
            self.layout.results[name] = e


def _key(extension):
    return extension.name, extension.ver


def _time_ordered(layout, name):
    """The planes of one name as a native cube in time order (index 0 the zeroth read)."""
    if name == "TIME" and layout.read_times is not None:
        return np.broadcast_to(layout.read_times[:, None, None], layout.shape)
    kind = np.int16 if name in FLAG_PLANES else np.float32
    if layout.cube:
        data = layout.planes[name].hdu.data
        return _flag_words(data) if name in FLAG_PLANES else np.asarray(data, kind)
    cube = np.empty(layout.shape, kind)
    for k, e in enumerate(layout.planes[name]):
        cube[k] = e.hdu.data  # unsigned flag words keep their 16 bits
    return cube


def _result_of(layout, exposure, primary):
    """The result planes of a processed file, or None."""
    if set(layout.results) != set(RESULT_PLANES):
        return None
    planes = {}
    for name, e in layout.results.items():
        data = e.hdu.data
        if not e.type_fits(name):
            wanted = "16-bit integer" if name in FLAG_PLANES else "32-bit float"
            layout.fail(f"extension {e.label} holds {e.type_found()} data, not {wanted}")
        planes[name.lower()] = _flag_words(data) if name in FLAG_PLANES else np.asarray(data, np.float32)
    return Result(**planes, sample_dq=exposure.dq, threshold=exposure.options.get("threshold", 0.0),
                  step_performed=bool(primary.get("CRSTEP", True)), messages=(), exposure=exposure)


def _load(path, hdus):
    """The exposure in an open file, and its layout."""
    primary = hdus[0].header
    options = _read_options(path, primary)
    layout = _LayoutBuilder(path, hdus).build()
    exposure = Exposure(*(_time_ordered(layout, name) for name in READ_PLANES), options)
    exposure.result = _result_of(layout, exposure, primary)
    return exposure, layout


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
    """Reads an exposure file or a result file of the ``cridcalc`` tool, in
    either layout: one image of each plane per read, or cubes.

    Parameters
    ----------
    path : str or path-like

    Returns
    -------
    Exposure
        ``sci``, ``err``, ``dq``, ``time`` of shape (nreads, nrows, ncols)
        in time order (index 0 is the zeroth read: EXTVER nreads in the
        per-read layout, the first plane of a cube); a TIME of one value
        per read is broadcast over the pixels. ``options`` from the primary
        header (settings the header lacks are left out); ``result`` with
        the result planes of a result file, else None. DQ planes stored as
        unsigned 16-bit are read as the same bits.

    Raises
    ------
    FileNotFoundError, ValueError
        No such file; not a FITS file; missing, duplicated or misshapen
        extensions; reads without EXTVER or numbered from EXTVER 0; result
        planes in a file without the result keywords; reads of different
        sizes or types; settings that are not known or not finite. The
        text names the file, in the words of ``cridcalc run``.
    """
    path = os.fspath(path)
    with _open(path) as hdus:
        exposure, _ = _load(path, hdus)
    return exposure


# Writing: headers as the tool writes them.

STRUCTURE_KEYWORDS = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "EXTEND", "PCOUNT", "GCOUNT", "BSCALE", "BZERO",
                      "BLANK", "CHECKSUM", "DATASUM", "END", "EXTNAME", "EXTVER", "TFIELDS", "THEAP", "ZIMAGE",
                      "WCSAXES"}
AXIS_KEYWORD = re.compile(r"(?:CTYPE|CUNIT|CRVAL|CRPIX|CDELT|CROTA|CRDER|CSYER)(\d+)")
MATRIX_KEYWORD = re.compile(r"(?:PC|CD)(\d*)[^_]*_(\d*)")


def _travels(keyword, naxis, replaced=()):
    """Whether an input card belongs in a header written anew for data of
    `naxis` axes: not the structure, not what is replaced, not the WCS of
    axes the data lack."""
    if keyword in STRUCTURE_KEYWORDS or keyword.startswith("NAXIS") or keyword in replaced:
        return False
    axis = AXIS_KEYWORD.match(keyword)
    if axis:
        return int(axis.group(1)) <= naxis
    matrix = MATRIX_KEYWORD.match(keyword)
    if matrix:
        return all(int(index or 0) <= naxis for index in matrix.groups())
    return True


def _travelled(source, naxis, replaced=()):
    """A header of the cards of `source` that travel."""
    header = fits.Header()
    for card in (source.cards if source is not None else ()):
        if _travels(card.keyword, naxis, replaced):
            header.append(card, end=True)
    return header


def _image(name, version, data, header=None):
    header = fits.Header() if header is None else header
    header.insert(0, ("EXTVER", version, "0: result of the step" if version == RESULT_VERSION else
                      "read number (1 = last read)"))
    header.insert(0, ("EXTNAME", name, "plane name"))
    return fits.ImageHDU(data, header)


def _append(header, *card):
    """Adds a card at the very end, after any COMMENT or HISTORY, as the tool writes them."""
    header.append(card, end=True)


def _describe_result(header, name, units, input_bunit):
    """What each result plane holds, for its header."""
    if name in ("SCI", "ERR"):
        _append(header, "BUNIT", input_bunit or ("count" if units == "counts" else "count/s"), "as the reads' SCI")
        _append(header, "COMMENT", "Counts: the fitted slope times the TIME plane." if units == "counts" else
                           "Count rate: the fitted slope.")
        if name == "ERR":
            _append(header, "COMMENT", "The sigma of SCI.")
    elif name == "DQ":
        _append(header, "COMMENT", "Result flags: the reads' pass flags, or, for a pixel without a good")
        _append(header, "COMMENT", "sample, every flag of its reads.")
    elif name == "SAMP":
        _append(header, "COMMENT", "Samples used in the fit (1: the zeroth read substituted).")
    else:
        _append(header, "BUNIT", "s", "seconds")
        _append(header, "COMMENT", "The stitched time of the last good sample: its time less the time")
        _append(header, "COMMENT", "spans of the samples stitched out at jumps. SCI in counts is the")
        _append(header, "COMMENT", "slope times this time.")


def _result_images(result, units, sources=None):
    """The five result planes, EXTVER 0, each with the keywords of
    `sources[name]` (the last read's plane of that name) and a BUNIT."""
    images = []
    for name in RESULT_PLANES:
        source = (sources or {}).get(name)
        header = _travelled(source, 2, ("BUNIT",))
        bunit = str(source.get("BUNIT", "")) if source is not None and name in ("SCI", "ERR") else ""
        _describe_result(header, name, units, bunit)
        images.append(_image(name, RESULT_VERSION, getattr(result, name.lower()), header))
    return images


def _settings_cards(header, options, threshold_comment="rejection threshold, sigma (0: default 4)"):
    for keyword, option, comment, _, write in SETTINGS:
        if option in options:
            _append(header, keyword, write(options[option]), threshold_comment if keyword == "CRTHRESH" else comment)


def _result_cards(header, result):
    header["CRTHRESH"] = float(result.threshold)  # the threshold used, in the settings' place
    _append(header, "CRSTEP", bool(result.step_performed), "the step was performed")
    _append(header, "CRRESULT", 0, "do_cridcalc result: 0 success, 1 failure")


def _hdus(exposure):
    """An Exposure in the per-read layout, with its result planes ahead of the reads."""
    primary = fits.PrimaryHDU()
    hdus = [primary]
    result = exposure.result
    if result is None:
        _settings_cards(primary.header, exposure.options)
    else:
        _settings_cards(primary.header, exposure.options, "rejection threshold used, sigma")
        _result_cards(primary.header, result)
        hdus += _result_images(result, exposure.options.get("units", "counts"))
    reads = exposure.sci.shape[0]
    cubes = {"SCI": exposure.sci, "ERR": exposure.err, "DQ": _flag_words(np.asarray(exposure.dq)),
             "TIME": exposure.time}
    for group in range(reads):
        hdus += [_image(name, group + 1, np.ascontiguousarray(cubes[name][reads - 1 - group])) for name in READ_PLANES]
    return fits.HDUList(hdus)


def _number_text(value):
    return f"{value:.9g}"


def _run_primary(source, result, input_name):
    """The result file's primary header: the input's, with the settings as
    used, the run and its provenance."""
    primary = fits.PrimaryHDU(header=_travelled(source, 0, RUN_KEYWORDS))
    header = primary.header
    options = result.options
    _settings_cards(header, options, "rejection threshold used, sigma")
    _result_cards(header, result)
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    _append(header, "DATE", date, "UTC date of processing")
    _append(header, "CREATOR", CREATOR, "program that wrote this file")
    _append(header, "CRINFILE", input_name, "the exposure file processed")
    _append(header, "HISTORY", f"{CREATOR} {date} on {input_name}:")
    _append(header, "HISTORY", f"  READMODE={options['readout_mode'].upper()} DATAUNIT={options['units'].upper()} "
                       f"CRTHRESH={_number_text(options['threshold'])} (used {_number_text(result.threshold)})")
    _append(header, "HISTORY", f"  CRREJFST={options['reject_first']} ZREADSW={'T' if options['zread_switch'] else 'F'} "
                       f"ZREADTIM={_number_text(options['zread_time'])}")
    return primary


def _keyword_sources(layout):
    """The header each result plane takes its keywords from: the last read's
    plane of its name (SAMP, and a TIME of one value per read, take SCI's)."""
    def last(name):
        planes = layout.planes.get(name)
        if planes is None:
            return last("SCI")
        return (planes if layout.cube else planes[-1]).hdu.header

    return {name: last("SCI" if name == "SAMP" else name) for name in RESULT_PLANES}


def _step_dq(layout, e, sample_dq):
    """The reads' DQ extension `e` with the flags as the step left them, and
    the input's keywords."""
    data = sample_dq if layout.cube else sample_dq[layout.planes["DQ"].index(e)]
    return _image("DQ", e.ver, data, _travelled(e.hdu.header, data.ndim))


def _run_hdus(layout, hdus, copies, result, input_name):
    """The result file: primary header, result planes, then every extension
    of the input in its order (an earlier run's result planes dropped), the
    reads' DQ replaced, the others as they were."""
    out = [_run_primary(hdus[0].header, result, input_name)]
    out += _result_images(result, result.options["units"], _keyword_sources(layout))
    for e in layout.extensions:
        if e.role == "read" and e.name == "DQ":
            out.append(_step_dq(layout, e, result.sample_dq))
        elif e.role != "result":
            out.append(copies[e.number - 1])  # untouched, so astropy writes its bytes unchanged
    return fits.HDUList(out)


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
            # Copied extensions go out as they came in, as the tool copies them.
            hdus.writeto(stream, output_verify="ignore")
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
    tool's per-read layout, atomically.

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


def write_result(result, sci, err, time, path, *, overwrite=False):
    """Writes a result file of `result` in the tool's per-read layout,
    atomically: the settings and result keywords, the result planes, then
    the reads ``sci``, ``err``, ``time`` (arrays of the result's shape, in
    time order) with ``result.sample_dq`` as their DQ."""
    exposure = Exposure(sci, err, result.sample_dq, time, dict(result.options), result)
    write_exposure(exposure, path, overwrite=overwrite)


def run_file(inp, out, *, overwrite=False, reprocess=False, **options):
    """Runs the step on an exposure file and writes the result file, as
    ``cridcalc run IN OUT`` does.

    The result file holds the input's primary header with the settings as
    used, the result keywords, DATE, CREATOR, CRINFILE and HISTORY lines;
    the five result planes (EXTVER 0) with the keywords of the last read's
    planes and a BUNIT; then every extension of the input in its order, the
    reads' DQ as the step left them (a cube for a cube input), everything
    else unchanged.

    Parameters
    ----------
    inp : str or path-like
        The exposure file, never modified.
    out : str or path-like
        The result file to write, atomically; refused if it exists, unless
        ``overwrite``, and refused if it is ``inp``.
    reprocess : bool
        Accept a file that was processed already (it carries the result
        keywords): its result planes are dropped and its reads, with the
        flags the first run left, fitted again. Refused otherwise.
    **options
        Settings of `fit`, each overriding the file's header.

    Returns
    -------
    Result
        What was written.
    """
    inp, out = os.fspath(inp), os.fspath(out)
    _check_output(out, overwrite, inputs=(inp,))
    with _open(inp) as hdus, _open(inp) as copies:
        exposure, layout = _load(inp, hdus)
        if layout.processed and not reprocess:
            raise ValueError(f"{inp}: was already processed by cridcalc (it carries the result keywords); give "
                             "reprocess=True to drop its results and fit its reads again")
        settings = {**exposure.options, **options}
        if "units" not in settings:
            raise ValueError(f"{inp}: keyword DATAUNIT is missing; give units='counts' or units='rate'")
        result = fit(exposure.sci, exposure.err, exposure.dq, exposure.time, **settings)
        _publish(_run_hdus(layout, hdus, copies, result, os.path.basename(inp)), out, overwrite)
    return result
