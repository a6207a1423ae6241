"""Tests of the cridcalc tool through its command line, reading what it
writes with astropy, a FITS reader that is not ours, and fitsverify.

Usage: python3 cli_tests.py TOOL [unittest arguments]
"""
import hashlib
import itertools
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from astropy.io import fits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import astropy_exposure as ax  # noqa: E402

TOOL = sys.argv.pop(1)

SPIKE, CR = 0x0100, 0x0200


def tool(*args, check=True):
    proc = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"cridcalc {' '.join(map(str, args))} failed:\n{proc.stderr}")
    return proc


def fitsverify(path):
    proc = subprocess.run(["fitsverify", "-q", "-e", path], capture_output=True, text=True)
    assert proc.returncode == 0 and "verification OK" in proc.stdout, proc.stdout + proc.stderr


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def same_results(a, b):
    """Two result files hold the same HDUs, data and cards, the date of processing aside."""
    with fits.open(a) as x, fits.open(b) as y:
        if len(x) != len(y):
            return False
        for hx, hy in zip(x, y):
            cards = [[c for c in h.header.cards if c.keyword not in ("DATE", "HISTORY")] for h in (hx, hy)]
            if [str(c) for c in cards[0]] != [str(c) for c in cards[1]]:
                return False
            if not np.array_equal(hx.data, hy.data, equal_nan=True) if hx.data is not None else hy.data is not None:
                return False
        return True


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cridcalc-test-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class RoundTrip(Folder):
    READS, ROWS, COLS = 6, 12, 9

    def simulate(self, name, *options):
        out = self.path(name)
        tool("simulate", out, "--reads", self.READS, "--size", f"{self.COLS}x{self.ROWS}", "--seed", 7,
             "--jump-fraction", 0.2, "--spike-fraction", 0.2, "--flag-fraction", 0.02, *options)
        fitsverify(out)
        return out

    def check_exposure_layout(self, hdul, extra_names):
        names = [(h.name, h.ver) for h in hdul[1:]]
        expected = [(n, g + 1) for g in range(self.READS) for n in ("SCI", "ERR", "DQ", "TIME")]
        self.assertEqual(names[:len(expected)], expected)
        self.assertEqual([n for n, _ in names[len(expected):]], extra_names)
        for h in hdul[1:]:
            self.assertEqual(h.data.shape, (self.ROWS, self.COLS))
            self.assertEqual(h.data.dtype, np.dtype(">i2") if h.name in ("DQ", "SAMP", "JUMPREAD", "SPIKREAD")
                             else np.dtype(">f4"), h.name)

    def test_simulate_run_and_read_back(self):
        for units in ("counts", "rate"):
            with self.subTest(units=units):
                exposure = self.simulate(f"exp-{units}.fits", "--units", units)
                before = digest(exposure)
                result = self.path(f"out-{units}.fits")
                proc = tool("run", exposure, result)
                self.assertIn("CRIDCALC using 4 sigma rejection threshold;", proc.stderr)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(digest(exposure), before)
                fitsverify(result)
                with fits.open(exposure) as e, fits.open(result) as o:
                    self.check_exposure_layout(e, ["TRUERATE", "JUMPREAD", "JUMPSIZE", "SPIKREAD", "SPIKSIZE"])
                    self.check_result(e, o, units)

    def check_result(self, e, o, units):
        self.assertEqual(o[0].header["DATAUNIT"], units.upper())
        self.assertEqual(o[0].header["READMODE"], "MULTI")
        self.assertEqual(o[0].header["CRTHRESH"], 4.0)  # the default, used for 0
        self.assertIs(o[0].header["CRSTEP"], True)
        self.assertEqual([(h.name, h.ver) for h in o[1:6]], [(n, 0) for n in ("SCI", "ERR", "DQ", "SAMP", "TIME")])
        for g in range(1, self.READS + 1):
            for n in ("SCI", "ERR", "TIME"):
                np.testing.assert_array_equal(o[n, g].data, e[n, g].data)
            added = o["DQ", g].data & ~e["DQ", g].data
            self.assertTrue(np.all((o["DQ", g].data & e["DQ", g].data) == e["DQ", g].data))
            self.assertTrue(np.all((added & ~(SPIKE | CR)) == 0))
        # A jump flag runs on to the last read: the last read (EXTVER 1) holds every jump.
        for g in range(2, self.READS + 1):
            self.assertTrue(np.all(o["DQ", 1].data & CR >= o["DQ", g].data & CR))
        samp = o["SAMP", 0].data
        self.assertTrue(np.all((samp >= 0) & (samp <= self.READS - 1)))
        rate = o["SCI", 0].data / o["TIME", 0].data if units == "counts" else o["SCI", 0].data
        sigma = o["ERR", 0].data / o["TIME", 0].data if units == "counts" else o["ERR", 0].data
        clean = (e["JUMPREAD"].data == 0) & (e["SPIKREAD"].data == 0)
        z = np.abs(rate - e["TRUERATE"].data)[clean] / sigma[clean]
        self.assertLess(np.median(z), 1.5)
        # Pixels that used every sample after the zeroth read end at the last read's time.
        full = samp == self.READS - 1
        np.testing.assert_array_equal(o["TIME", 0].data[full], e["TIME", 1].data[full])

    def test_options_override_the_header(self):
        exposure = self.simulate("exp.fits", "--threshold", 6)
        out = self.path("out.fits")
        proc = tool("run", exposure, out, "--threshold", 5.5, "--reject-first", 2)
        self.assertIn(" CRIDCALC using 5.5 sigma rejection threshold\n", proc.stderr)
        self.assertIn("          and rejecting first 2 samples for all pixels;", proc.stderr)
        with fits.open(out) as o:
            self.assertEqual(o[0].header["CRTHRESH"], 5.5)
            self.assertEqual(o[0].header["CRREJFST"], 2)
            self.assertTrue(np.all(o["SAMP", 0].data <= self.READS - 3))

    def test_single_read_mode_is_skipped(self):
        exposure = self.simulate("exp.fits")
        out = self.path("out.fits")
        proc = tool("run", exposure, out, "--mode", "single")
        self.assertIn(" *** WARNING: CRIDCALC not yet implemented; will be skipped", proc.stderr)
        fitsverify(out)
        with fits.open(out) as o, fits.open(exposure) as e:
            self.assertIs(o[0].header["CRSTEP"], False)
            self.assertEqual(o[0].header["READMODE"], "SINGLE")
            self.assertFalse(np.any(o["SAMP", 0].data))
            for g in range(1, self.READS + 1):
                np.testing.assert_array_equal(o["DQ", g].data, e["DQ", g].data)

    def test_inspect_prints_the_ramp_and_plots_it(self):
        exposure = self.simulate("exp.fits")
        out = self.path("out.fits")
        tool("run", exposure, out)
        with fits.open(out) as o:
            r, c = map(int, np.argwhere(o["DQ", 1].data & CR)[0])
            sci = float(o["SCI", 0].data[r, c])
        png = self.path("ramp.png")
        text = tool("inspect", out, "--pixel", f"{r},{c}", "--plot", png).stdout
        lines = text.splitlines()
        self.assertEqual(len([l for l in lines if l.split() and l.split()[0].isdigit()]), self.READS)
        self.assertIn("CR", lines[2 + self.READS - 1].split())  # the last read carries the jump
        self.assertIn(f"SCI {sci:.7g}", text)
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (960, 600))
        # Without results in the file the library fits the pixel alone, to
        # the same result; its jump flag is the fit's, not a stored one.
        fresh = tool("inspect", exposure, "--pixel", f"{r},{c}").stdout
        self.assertIn("fitted now", fresh)
        self.assertIn(f"SCI {sci:.7g}", fresh)
        last_read = fresh.splitlines()[2 + self.READS - 1].split()
        self.assertEqual(last_read[-1], "CR")
        self.assertNotIn("CR", last_read[-2])
        # Named as ds9 does, the pixel keeps that name.
        self.assertTrue(tool("inspect", out, "--xy", f"{c + 1},{r + 1}").stdout.splitlines()[0].endswith(
            f"X,Y {c + 1},{r + 1} (row {r}, column {c})  (counts, {self.READS} reads)"))

    def test_inspect_names_unnamed_flag_bits_in_hex(self):
        exposure = self.simulate("exp.fits")
        with fits.open(exposure) as e:
            g, r, c = next((g, *map(int, hits[0])) for g in range(1, self.READS + 1)
                           if len(hits := np.argwhere(e["DQ", g].data == 0x0004)))
        lines = tool("inspect", exposure, "--pixel", f"{r},{c}").stdout.splitlines()
        row = next(l.split() for l in lines if l.split() and l.split()[0] == str(g))
        self.assertEqual(row[-2:], ["0x0004", "-"])  # stored, not the fit's

    def test_demo_files_verify(self):
        text = tool("demo", "--size", "32x32", "--reads", 5, "--keep").stdout
        kept = text.splitlines()[-1].removeprefix("files kept: ").split(", ")
        try:
            for path in kept:
                fitsverify(path)
        finally:
            shutil.rmtree(os.path.dirname(kept[0]))

    def test_every_subcommand_has_help(self):
        for sub in ("run", "simulate", "inspect", "quicklook", "demo"):
            proc = tool(sub, "--help")
            self.assertIn("--help", proc.stdout)


class BadInput(Folder):
    READS, ROWS, COLS = 3, 4, 5

    def good_hdus(self, reads=READS, rows=ROWS, cols=COLS):
        primary = fits.PrimaryHDU()
        primary.header["DATAUNIT"] = "COUNTS"
        hdus = [primary]
        for g in range(reads):
            for name, dtype in (("SCI", np.float32), ("ERR", np.float32), ("DQ", np.int16), ("TIME", np.float32)):
                hdus.append(fits.ImageHDU(np.ones((rows, cols), dtype) * (reads - g), name=name, ver=g + 1))
        return hdus

    def write(self, name, hdus):
        path = self.path(name)
        fits.HDUList(hdus).writeto(path)
        return path

    def expect_error(self, args, fragment, name):
        proc = tool(*args, check=False)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        lines = proc.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, proc.stderr)
        self.assertTrue(lines[0].startswith(f"cridcalc: '{name}': "), lines[0])
        self.assertIn(fragment, lines[0])

    def test_bad_exposures(self):
        def modified(change):
            hdus = self.good_hdus()
            change(hdus)
            return hdus

        def set_key(key, value):
            return lambda hdus: hdus[0].header.__setitem__(key, value)

        def retype(index, dtype):
            def change(hdus):
                hdus[index] = fits.ImageHDU(hdus[index].data.astype(dtype), name=hdus[index].name,
                                            ver=hdus[index].ver)
            return change

        def resize(index, shape):
            def change(hdus):
                hdus[index] = fits.ImageHDU(np.zeros(shape, hdus[index].data.dtype), name=hdus[index].name,
                                            ver=hdus[index].ver)
            return change

        cases = [
            ("missing", modified(lambda h: h.pop(6)), "missing extension ERR,2"),
            ("duplicated", modified(lambda h: h.append(fits.ImageHDU(np.zeros((4, 5), np.float32), name="SCI",
                                                                     ver=2))), "duplicated extension SCI,2"),
            ("sizes", modified(resize(7, (4, 6))), "reads of different sizes"),
            ("dqfloat", modified(retype(3, np.float32)), "DQ,1 holds 32-bit float data, not 8- or 16-bit integer flags"),
            ("units", modified(set_key("DATAUNIT", "JANSKY")), "DATAUNIT = 'JANSKY' is not one of COUNTS, RATE"),
            ("mode", modified(set_key("READMODE", "FAST")), "READMODE = 'FAST' is not one of MULTI, SINGLE"),
            ("thresh", modified(set_key("CRTHRESH", "high")), "keyword CRTHRESH is not a number"),
            ("negthresh", modified(set_key("CRTHRESH", -1.0)), "keyword CRTHRESH: reject_threshold -1 is not allowed: "
             "it must be 0 (for the default) or a number from 1.17549e-38 to 3.40282e+38"),
            ("logthresh", modified(set_key("CRTHRESH", True)), "keyword CRTHRESH is not a number"),
            ("rejfirst", modified(set_key("CRREJFST", 1.5)), "keyword CRREJFST: reject_first 1.5 is not allowed: it "
             "must be a whole number from 0 to 32767"),
            ("zread", modified(set_key("ZREADSW", "yes")), "ZREADSW is not a logical value"),
            ("nounits", modified(lambda h: h[0].header.remove("DATAUNIT")), "DATAUNIT is missing"),
            ("noreads", [fits.PrimaryHDU()], "not an exposure file"),
        ]
        for name, hdus, fragment in cases:
            with self.subTest(name):
                path = self.write(name + ".fits", hdus)
                self.expect_error(["run", path, self.path(name + "-out.fits")], fragment, path)
                self.assertFalse(os.path.exists(self.path(name + "-out.fits")))

    def test_bad_files_and_outputs(self):
        good = self.write("good.fits", self.good_hdus())
        text = self.path("notes.fits")
        with open(text, "w") as f:
            f.write("not a FITS file\n" * 200)
        existing = self.path("existing.fits")
        shutil.copy(good, existing)
        before = digest(good)
        cases = [
            (["run", self.path("absent.fits"), self.path("o1.fits")], "no such file", self.path("absent.fits")),
            (["run", text, self.path("o2.fits")], "not a FITS file", text),
            (["run", good, existing], "already exists (give --overwrite to replace it)", existing),
            (["run", good, good, "--overwrite"], "is the input file", good),
            (["run", good, self.path("nofolder/o.fits")], "does not exist", self.path("nofolder/o.fits")),
            (["simulate", existing], "already exists", existing),
            (["inspect", good, "--pixel", "4,0"], "row 4, column 0 is outside its images: rows 0 to 3, columns 0 to 4", good),
            (["inspect", good, "--xy", "0,0"], "X,Y 0,0 is outside its images: X 1 to 5, Y 1 to 4", good),
            (["inspect", good, "--xy", "6,1"], "X,Y 6,1 is outside its images", good),
        ]
        for args, fragment, name in cases:
            with self.subTest(args[0] + " " + fragment):
                self.expect_error(args, fragment, name)
        self.assertEqual(digest(good), before)
        self.assertEqual(digest(existing), before)
        tool("run", good, existing, "--overwrite")
        fitsverify(existing)
        self.assertEqual(os.listdir(self.dir).count("existing.fits"), 1)

    def test_interrupted_run_leaves_no_partial_output(self):
        exposure = self.path("big.fits")
        tool("simulate", exposure, "--reads", 20, "--size", "600x600")
        reference = self.path("reference.fits")
        tool("run", exposure, reference)
        for sig in (signal.SIGKILL, signal.SIGTERM):
            for delay in (0.02, 0.08, 0.2, 0.6):
                with self.subTest(signal=sig.name, delay=delay):
                    out = self.path("out.fits")
                    proc = subprocess.Popen([TOOL, "run", exposure, out], stderr=subprocess.DEVNULL)
                    time.sleep(delay)
                    proc.send_signal(sig)
                    proc.wait()
                    left = sorted(set(os.listdir(self.dir)) - {"big.fits", "reference.fits", "out.fits"})
                    self.assertEqual(left, [])
                    if os.path.exists(out):  # finished before the signal: then complete
                        self.assertTrue(same_results(out, reference))
                        os.remove(out)


def without_threads():
    """For a child process: a user other than root (whom the limit does not
    bind) that may start no thread or process beyond itself."""
    import resource
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


class Outputs(Folder):
    """Outputs are regular files or absent: nothing else is ever replaced."""

    def setUp(self):
        super().setUp()
        self.exposure = self.path("in/exp.fits")
        os.makedirs(self.path("in"))
        tool("simulate", self.exposure, "--reads", 4, "--size", "8x6")

    def test_what_is_no_regular_file_is_never_replaced(self):
        import socket
        fifo, link, folder, sock = (self.path(n) for n in ("fifo", "link", "folder", "socket"))
        os.mkfifo(fifo)
        os.symlink(self.path("target"), link)
        os.mkdir(folder)
        server = socket.socket(socket.AF_UNIX)
        server.bind(sock)
        self.addCleanup(server.close)
        other = "is not a regular file (a FIFO, device or socket), never replaced"
        kinds = {fifo: other, sock: other, link: "is a symbolic link; outputs are written to a file's own path",
                 folder: "is a folder"}
        for out, text in kinds.items():
            for options in ([], ["--overwrite"]):
                for command in (["run", self.exposure, out], ["run", self.exposure, "--suffix", "_r", "--summary", out],
                                ["simulate", out]):
                    with self.subTest(" ".join(command[:1] + command[2:]) + " " + " ".join(options)):
                        proc = tool(*command, *options, check=False)
                        self.assertEqual(proc.returncode, 1, proc.stderr)
                        self.assertEqual(proc.stderr.strip(), f"cridcalc: '{out}': {text}")
        self.assertTrue(os.path.islink(link) and not os.path.exists(self.path("target")))
        self.assertTrue(os.path.isdir(folder))
        import stat
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode) and stat.S_ISSOCK(os.stat(sock).st_mode))

    def test_a_summary_named_dash_goes_to_standard_output(self):
        import json
        proc = tool("run", self.exposure, "--suffix", "_r", "--summary", "-", "-q")
        self.assertEqual(json.loads(proc.stdout)["done"], 1)
        self.assertFalse(os.path.exists("-") or os.path.exists(self.path("in/-")))

    def tool_that_any_user_reaches(self):
        """The tool and the project's libraries it loads, copied to a folder of
        the test's: the build tree may lie where only its owner may go."""
        folder = self.path("bin")
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        loaded = subprocess.run(["ldd", TOOL], capture_output=True, text=True, check=True).stdout
        for line in loaded.splitlines():
            name, _, where = line.strip().partition(" => ")
            where = where.split(" (")[0]
            if where.startswith(os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))):
                shutil.copy(where, os.path.join(folder, name))
        return shutil.copy(TOOL, folder)

    def test_a_thread_the_system_will_not_start_ends_the_run_with_one_line(self):
        os.chmod(self.dir, 0o777)
        os.chmod(self.path("in"), 0o777)
        out = self.path("in/out.fits")
        tool_copy = self.tool_that_any_user_reaches()
        # A sanitizer build's leak check at exit needs a thread of its own.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
                   LD_LIBRARY_PATH=os.path.dirname(tool_copy))
        proc = subprocess.run([tool_copy, "run", self.exposure, out], capture_output=True, text=True,
                              preexec_fn=without_threads, env=env)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stderr.strip().splitlines()[-1],
                         f"cridcalc: '{self.exposure}': cannot start a thread: Resource temporarily unavailable")
        self.assertFalse(os.path.exists(out))


class Conventions(Folder):
    """Files as FITS users write them with astropy: headers travel, names and
    values in any case, unsigned dq planes, the cube layout."""
    READS, ROWS, COLS = 5, 7, 300

    def planes(self, seed=3):
        return ax.make_ramps(self.ROWS, self.COLS, self.READS, seed)

    def process(self, name, hdus, *options):
        path, out = self.path(name + ".fits"), self.path(name + "-out.fits")
        ax.write(path, hdus)
        before = digest(path)
        tool("run", path, out, *options)
        self.assertEqual(digest(path), before)
        fitsverify(out)
        return path, out

    @staticmethod
    def bits(a):
        return a.astype(a.dtype.newbyteorder("=")).tobytes()

    def results(self, out):
        """The result planes and the reads' dq planes, time order, from either layout."""
        with fits.open(out) as o:
            res = [o[n, 0].data.copy() for n in ("SCI", "ERR", "DQ", "SAMP", "TIME")]
            dq = o["DQ", 1].data
            dqs = dq.copy() if dq.ndim == 3 else np.stack([o["DQ", self.READS - k].data for k in range(self.READS)])
        return res, dqs

    def test_headers_travel(self):
        sci, err, dq, time = self.planes()
        hdus = [ax.primary("counts", OBJECT="NGC 1234", INSTRUME="CAM2", **{"DATE-OBS": "2024-01-02"})]
        hdus += ax.per_read_hdus(sci, err, dq, time)
        for h in hdus[1:]:
            h.header["EXTNAME"] = h.name.lower()  # extension names in any case
            if h.header["EXTNAME"] == "sci":
                h.header["BUNIT"] = "DN"
                h.header["CRPIX1"], h.header["CTYPE1"] = 12.5, "RA---TAN"
        notes = fits.BinTableHDU.from_columns([fits.Column(name="NOTE", format="10A", array=["a", "b"])],
                                              name="NOTES")
        truth = fits.ImageHDU(np.arange(self.ROWS * self.COLS, dtype=np.float32).reshape(self.ROWS, self.COLS),
                              name="TRUERATE")
        path, out = self.process("headers", hdus + [notes, truth])
        with fits.open(path) as e, fits.open(out) as o:
            h = o[0].header
            self.assertEqual((h["OBJECT"], h["INSTRUME"], h["DATE-OBS"]), ("NGC 1234", "CAM2", "2024-01-02"))
            self.assertEqual(h["DATAUNIT"], "COUNTS")
            self.assertTrue(h["CREATOR"].startswith("cridcalc "))
            self.assertEqual(h["CRINFILE"], "headers.fits")
            self.assertRegex(h["DATE"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
            history = "\n".join(h["HISTORY"])
            self.assertIn("CRTHRESH=0 (used 4)", history)
            for item in ("READMODE=MULTI", "DATAUNIT=COUNTS", "CRREJFST=0", "ZREADSW=F", "ZREADTIM=0"):
                self.assertIn(item, history.split())
            self.assertEqual((o["SCI", 0].header["BUNIT"], o["SCI", 0].header["CRPIX1"]), ("DN", 12.5))
            self.assertEqual(o["TIME", 0].header["BUNIT"], "s")
            self.assertIn("stitched time of the last good sample", str(o["TIME", 0].header["COMMENT"]))
            for ver in range(1, self.READS + 1):
                self.assertEqual(o["SCI", ver].header["CTYPE1"], "RA---TAN")
                np.testing.assert_array_equal(o["SCI", ver].data, e["SCI", ver].data)
            for name in ("NOTES", "TRUERATE"):  # copied through unchanged
                self.assertEqual(str(o[name].header), str(e[name].header))
                self.assertEqual(o[name].data.tobytes(), e[name].data.tobytes())

    def test_unsigned_dq_reads_as_signed(self):
        sci, err, dq, time = self.planes()
        _, signed = self.process("signed", [ax.primary()] + ax.per_read_hdus(sci, err, dq, time))
        _, unsigned = self.process("unsigned", [ax.primary()] + ax.per_read_hdus(sci, err, dq, time, np.uint16))
        with fits.open(self.path("unsigned.fits")) as e:
            self.assertEqual(e["DQ", 1].header["BZERO"], 32768)
        (res_s, dq_s), (res_u, dq_u) = self.results(signed), self.results(unsigned)
        for x, y in zip(res_s + [dq_s], res_u + [dq_u]):
            self.assertEqual(self.bits(x), self.bits(y))

    def test_cube_layout_equals_per_read(self):
        sci, err, dq, time = self.planes()
        _, per_read = self.process("per-read", [ax.primary()] + ax.per_read_hdus(sci, err, dq, time))
        expected = self.results(per_read)
        for form in ("cube", "vector", "table"):
            with self.subTest(time=form):
                _, out = self.process("cube-" + form, [ax.primary()] + ax.cube_hdus(sci, err, dq, time, form))
                got = self.results(out)
                for x, y in zip(expected[0] + [expected[1]], got[0] + [got[1]]):
                    self.assertEqual(self.bits(x), self.bits(y))
                with fits.open(out) as o:
                    self.assertEqual(o["DQ", 1].data.shape, (self.READS, self.ROWS, self.COLS))
                    self.assertEqual(o["TIME", 1].data.shape if form != "table" else len(o["TIME", 1].data),
                                     {"cube": time.shape, "vector": (self.READS,), "table": self.READS}[form])

    def test_bytes_after_the_last_hdu_are_ignored(self):
        sci, err, dq, time = self.planes()
        path, out = self.path("padded.fits"), self.path("padded-out.fits")
        ax.write(path, [ax.primary()] + ax.per_read_hdus(sci, err, dq, time))
        with open(path, "ab") as f:
            f.write(bytes(2880))
        tool("run", path, out)
        fitsverify(out)

    def test_a_result_file_is_refitted_only_with_reprocess(self):
        sci, err, dq, time = self.planes()
        _, first = self.process("exposure", [ax.primary()] + ax.per_read_hdus(sci, err, dq, time))
        again = self.path("again.fits")
        proc = tool("run", first, again, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("already processed", proc.stderr)
        self.assertFalse(os.path.exists(again))
        tool("run", first, again, "--reprocess")
        fitsverify(again)
        with fits.open(again) as o:
            self.assertEqual([h.ver for h in o[1:] if h.name == "SCI"], [0] + list(range(1, self.READS + 1)))


class BadFits(Folder):
    """Files that break FITS conventions or the exposure's: one line, exit 1, nothing written."""
    READS, ROWS, COLS = 3, 4, 5

    def good(self, **options):
        sci, err, dq, time = ax.make_ramps(self.ROWS, self.COLS, self.READS, 1)
        return [ax.primary()] + ax.per_read_hdus(sci, err, dq, time, **options)

    def write_raw(self, name, hdus, edit=None):
        path = self.path(name + ".fits")
        ax.write(path, hdus)
        if edit:
            with open(path, "rb") as f:
                data = edit(f.read())
            with open(path, "wb") as f:
                f.write(data)
        return path

    def test_bad_files(self):
        def with_card(card):  # a card astropy would not write, put in the primary header
            return lambda data: data.replace(b"DATAUNIT= 'COUNTS  '".ljust(80), card.encode().ljust(80), 1)

        def renumbered(hdus):
            for h in hdus[1:]:
                h.header["EXTVER"] = h.ver - 1
            return hdus

        def with_results(hdus):
            result = fits.ImageHDU(np.zeros((self.ROWS, self.COLS), np.float32), name="SCI")
            result.header["EXTVER"] = 0
            return hdus + [result]

        def without_extver(hdus):
            del hdus[1].header["EXTVER"]
            return hdus

        def retyped(index, data):
            def change(hdus):
                hdus[index] = fits.ImageHDU(data, name=hdus[index].name, ver=hdus[index].ver)
                return hdus
            return change

        def card_replaced(old, new, count=1):
            return lambda data: data.replace(old.encode(), new.encode().ljust(len(old)), count)

        with_table = self.good() + [fits.BinTableHDU.from_columns([fits.Column("X", "E", array=np.zeros(2))])]
        tfields = "TFIELDS =                    1"
        cases = [
            ("nanthresh", self.good(), with_card("CRTHRESH=                  NAN"), "CRTHRESH is not a"),
            ("extver0", renumbered(self.good()), None, "EXTVER 0 is kept for"),
            ("mixed", with_results(self.good()), None, "has SCI,0 beside its reads"),
            ("noextver", without_extver(self.good()), None, "reads need EXTVER"),
            ("truncated", self.good(), lambda d: d[:-2850], "is truncated"),
            ("dqint32", retyped(3, np.ones((self.ROWS, self.COLS), np.int32))(self.good()), None,
             "DQ,1 holds 32-bit integer data, not 8- or 16-bit integer flags"),
            # Structure keywords CFITSIO would misread: each is refused before it parses the header.
            ("novalue", with_table, card_replaced(tfields, "TFIELDS =(                   1"), "TFIELDS card without a value"),
            ("quoted", self.good(), card_replaced("NAXIS1  =                    5", "NAXIS1  ='                   5"),
             "NAXIS1 card without a value"),
            ("notfields", with_table, card_replaced(tfields, "COMMENT"), "has no TFIELDS"),
            ("twice", self.good(), card_replaced("PCOUNT  =                    0", "NAXIS2  =                    4"),
             "has NAXIS2 twice"),
            ("extvernum", self.good(), lambda d: d.replace(b"EXTVER  =                    1",
                                                           b"EXTVER  =                  1.5", 1), "EXTVER"),
        ]
        for name, hdus, edit, fragment in cases:
            with self.subTest(name):
                path = self.write_raw(name, hdus, edit)
                out = self.path(name + "-out.fits")
                proc = tool("run", path, out, check=False)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                lines = proc.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertTrue(lines[0].startswith(f"cridcalc: '{path}': "), lines[0])
                self.assertIn(fragment, lines[0])
                self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if "-out" in f or f.startswith(".")), [])

    def test_unwritable_output_folder_is_found_before_the_step(self):
        path = self.write_raw("good", self.good())
        proc = tool("run", path, "/proc/result.fits", check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
        self.assertTrue(proc.stderr.startswith("cridcalc: '/proc/result.fits': "), proc.stderr)
        self.assertNotIn("CRIDCALC using", proc.stderr)  # the step never ran


class AnySize(Folder):
    def test_simulate_run_and_inspect_beyond_one_tile(self):
        exposure, out = self.path("exp.fits"), self.path("out.fits")
        tool("simulate", exposure, "--reads", 4, "--size", "520x300", "--seed", 3)  # columns x rows
        fitsverify(exposure)
        tool("run", exposure, out)
        fitsverify(out)
        with fits.open(out) as o:
            self.assertEqual(o["SCI", 0].data.shape, (300, 520))
            r, c = 290, 515
            sci = float(o["SCI", 0].data[r, c])
        self.assertIn(f"SCI {sci:.7g}", tool("inspect", out, "--pixel", f"{r},{c}").stdout)
        self.assertIn(f"SCI {sci:.7g}", tool("inspect", exposure, "--pixel", f"{r},{c}").stdout)



class Memory(Folder):
    """A 2048 x 2048 x 6 exposure streams through `run` in strips: its peak
    resident size stays below half the input file's size."""

    def test_peak_memory_of_a_large_exposure(self):
        exposure, out = self.path("large.fits"), self.path("large-out.fits")
        tool("simulate", exposure, "--size", "2048x2048", "--reads", 6, "--jump-fraction", 0.01)
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", TOOL, "run", exposure, out],
                              capture_output=True, text=True, check=True)
        peak_bytes = int(proc.stderr.strip().splitlines()[-1]) * 1024
        size = os.path.getsize(exposure)
        print(f"\npeak resident size {peak_bytes / 1e6:.1f} MB for an input of {size / 1e6:.1f} MB", file=sys.stderr)
        self.assertLess(peak_bytes, size / 2)
        with fits.open(out, memmap=True) as o:
            self.assertEqual(o["SCI", 0].data.shape, (2048, 2048))
            self.assertEqual(o["DQ", 6].data.shape, (2048, 2048))

    def test_memory_of_a_long_ramp_follows_its_samples(self):
        exposure, out = self.path("long.fits"), self.path("long-out.fits")
        ax.write(exposure, [ax.primary()] + ax.cube_hdus(*ax.make_ramps(1, 1, 3000, seed=4)))
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", TOOL, "run", exposure, out],
                              capture_output=True, text=True, check=True)
        peak_bytes = int(proc.stderr.strip().splitlines()[-1]) * 1024
        self.assertLess(peak_bytes, 200e6)


class Threads(Folder):
    """--threads changes nothing in the results, for one exposure or in a batch."""

    def test_every_thread_count_writes_the_same_results(self):
        exposure = self.path("in.fits")
        tool("simulate", exposure, "--size", "600x530", "--reads", 5, "--jump-fraction", 0.05,
             "--spike-fraction", 0.05, "--flag-fraction", 0.02)
        tool("run", exposure, self.path("one.fits"), "--threads", 1)
        for threads in (3, 16):
            tool("run", exposure, self.path(f"{threads}.fits"), "--threads", threads)
            self.assertTrue(same_results(self.path("one.fits"), self.path(f"{threads}.fits")))

    def test_an_unusable_thread_environment_is_warned_about_and_the_cores_used(self):
        exposure = self.path("in.fits")
        tool("simulate", exposure, "--size", "40x30", "--reads", 4)
        for value, warned in (("2.5", True), ("0", True), ("3", False)):
            with self.subTest(value):
                proc = subprocess.run([TOOL, "run", exposure, self.path(f"out-{value}.fits"), "-q"],
                                      capture_output=True, text=True, env={**os.environ, "CRIDCALC_NUM_THREADS": value})
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(f"cridcalc: warning: CRIDCALC_NUM_THREADS is '{value}', not a whole number"
                                 in proc.stderr, warned, proc.stderr)

    def test_a_batch_with_threads_gives_the_results_of_single_runs(self):
        inputs = [self.path(f"in{k}.fits") for k in range(3)]
        for k, exposure in enumerate(inputs):
            tool("simulate", exposure, "--size", "300x40", "--reads", 4, "--seed", k + 1, "--jump-fraction", 0.1)
        os.mkdir(self.path("out"))
        tool("run", *inputs, "--out-dir", self.path("out"), "--threads", 2, "-q")
        for exposure in inputs:
            single = self.path("single.fits")
            tool("run", exposure, single, "--overwrite")
            self.assertTrue(same_results(single, os.path.join(self.path("out"), os.path.basename(exposure))))



def png_size(path):
    """Width and height of a PNG, after checking its chunks' CRCs and that
    its image data inflates completely."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, size = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0], kind
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        idat += body if kind == b"IDAT" else b""
        at += 12 + length
        if kind == b"IEND":
            break
    assert len(zlib.decompress(idat)) == size[1] * (1 + 3 * size[0]), "image data incomplete"
    return size


class CommandLine(Folder):
    """Usage errors: one line naming the option, exit status 2, nothing written."""

    def test_bad_command_lines(self):
        exposure = self.path("exp.fits")
        tool("simulate", exposure, "--reads", 4, "--size", "6x5")
        out = self.path("out.fits")
        cases = [
            (["run", exposure, out, "--threshold", "nan"], "--threshold: 'nan': reject_threshold nan is not allowed: it "
             "must be 0 (for the default) or a number from 1.17549e-38 to 3.40282e+38"),
            (["run", exposure, out, "--threshold", "inf"], "--threshold: 'inf': reject_threshold inf is not allowed"),
            (["run", exposure, out, "--threshold", "-1"], "--threshold: '-1': reject_threshold -1 is not allowed"),
            (["run", exposure, out, "--threshold", "3.5e38"], "--threshold: '3.5e38': reject_threshold 3.5e+38 is not "
             "allowed"),
            (["run", exposure, out, "--threshold", "1e-50"], "--threshold: '1e-50': reject_threshold 1e-50 is not "
             "allowed"),
            (["run", exposure, out, "--zread-time", "nan"], "--zread-time: 'nan': zread_time nan is not allowed"),
            (["run", exposure, out, "--zread-time", "1e999"], "--zread-time: '1e999': zread_time inf is not allowed"),
            (["run", exposure, out, "--reject-first", "40000"], "--reject-first: '40000': reject_first 40000 is not "
             "allowed: it must be a whole number from 0 to 32767"),
            (["run", exposure, out, "--reject-first", "1.5"], "--reject-first: '1.5': reject_first 1.5 is not allowed"),
            (["run", exposure, out, "--units", "jansky"], "--units"),
            (["run", exposure, out, "--bogus"], "--bogus"),
            (["run", exposure], "give IN OUT for one exposure, or IN... with --out-dir DIR or --suffix SUFFIX"),
            (["run", exposure, out, self.path("third.fits")], "give IN OUT"),
            (["run", "-", out], "'-' (standard input or output) is not supported"),
            (["run", exposure, "-"], "'-' (standard input or output) is not supported"),
            (["run", exposure, "--out-dir", self.dir, "--jobs", 0], "--jobs"),
            (["frobnicate", exposure], "unknown command 'frobnicate'"),
            (["simulate", out, "--read-noise", "-1"], "--read-noise: '-1' is not a number above 0"),
            (["simulate", out, "--jump-fraction", "nan"], "--jump-fraction: 'nan' is not a number from 0 to 1"),
            (["simulate", out, "--seed", "-1"], "--seed"),
            (["simulate", out, "--size", "5000x2"], "--size: '5000x2' is not COLUMNSxROWS"),
            (["demo", "--size", "300x2"], "--size: '300x2' is not COLUMNSxROWS with 1 to 256"),
            (["simulate", "-"], "'-' (standard output) is not supported"),
            (["inspect", exposure], "give the pixel as --pixel ROW,COLUMN or --xy X,Y"),
            (["inspect", exposure, "--xy", "1;1"], "--xy: '1;1' is not X,Y"),
            (["inspect", exposure, "--pixel", "1,1", "--plot", self.path("ramp.jpg")], "--plot: "),
            (["quicklook", exposure, "-o", self.path("look.gif")], "--output: "),
            (["quicklook", exposure, "-o", "-"], "'-' (standard output) is not supported"),
            (["demo", "--reads", 1], "--reads"),
        ]
        for args, fragment in cases:
            with self.subTest(" ".join(map(str, args[1:]))):
                proc = tool(*args, check=False)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                lines = proc.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertTrue(lines[0].startswith("cridcalc: "), lines[0])
                self.assertIn(fragment, lines[0])
                self.assertEqual(sorted(os.listdir(self.dir)), ["exp.fits"])

    def test_version_names_the_licence(self):
        text = tool("--version").stdout
        self.assertRegex(text, r"^cridcalc \d+\.\d+\.\d+")
        self.assertIn("BSD-3-Clause", text)

    def test_zread_switch_is_a_flag_with_a_negation(self):
        exposure = self.path("exp.fits")
        tool("simulate", exposure, "--reads", 4, "--size", "6x5")
        for flag, expected in (("--zread-switch", True), ("--no-zread-switch", False)):
            with self.subTest(flag):
                out = self.path(flag + ".fits")
                tool("run", exposure, out, flag, "-q")
                with fits.open(out) as o:
                    self.assertIs(o[0].header["ZREADSW"], expected)


class Summary(Folder):
    """The line `run` ends with, and what --quiet leaves out."""

    def exposure(self, name="exp", sci_nan=False, reads=5):
        path = self.path(name + ".fits")
        tool("simulate", path, "--reads", reads, "--size", "8x6", "--seed", 2, "--jump-fraction", 0.3,
             "--spike-fraction", 0.3, "--flag-fraction", 0, "--overwrite")
        if sci_nan:
            with fits.open(path, mode="update") as h:
                h["SCI", 2].data[0, :3] = np.nan
        return path

    def counts(self, out):
        with fits.open(out) as o:
            reads = [h for h in o if h.name == "DQ" and h.ver > 0]
            flags = np.bitwise_or.reduce([h.data for h in reads])
            return (o["SCI", 0].data.size, int(np.count_nonzero(flags & CR)), int(np.count_nonzero(flags & SPIKE)),
                    int(np.count_nonzero(o["SAMP", 0].data == 0)), int(np.count_nonzero(np.isnan(o["SCI", 0].data))))

    def test_summary_counts_what_the_result_holds(self):
        for name, path, options in (("plain", self.exposure("plain"), []),
                                    ("nan", self.exposure("nan", sci_nan=True), []),
                                    ("all-rejected", self.exposure("all-rejected"), ["--reject-first", 4])):
            with self.subTest(name):
                out = self.path(name + "-out.fits")
                proc = tool("run", path, out, *options)
                fitted, jumps, spikes, none, nans = self.counts(out)
                self.assertIn(f"cridcalc: '{out}': {fitted} pixels fitted, {jumps} with jumps, {spikes} with spikes, "
                              f"{none} without a good sample, {nans} NaN results", proc.stderr)
                if name == "nan":
                    self.assertGreaterEqual(nans, 3)
                warned = [l for l in proc.stderr.splitlines() if "rejects every one of the 4 reads" in l]
                self.assertEqual(len(warned), 1 if options else 0, proc.stderr)

    def test_single_read_path_is_named(self):
        out = self.path("out.fits")
        proc = tool("run", self.exposure(), out, "--mode", "single")
        self.assertIn("step not performed (readout mode SINGLE)", proc.stderr)

    def test_quiet_keeps_only_warnings(self):
        path = self.exposure()
        self.assertEqual(tool("run", path, self.path("a.fits"), "--quiet").stderr, "")
        proc = tool("run", path, self.path("b.fits"), "-q", "--mode", "single")
        self.assertEqual(proc.stderr, " *** WARNING: CRIDCALC not yet implemented; will be skipped\n")


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def waits_in_open(pid):
    """Whether the process sleeps in open() or openat(), as a worker at its
    input's gate does (past its start, its signal handlers set)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state == "S" and call in ("2", "257", "56")  # open, openat on x86-64; openat on aarch64


def wait_for(condition, timeout=20, what="a condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def become_subreaper():
    """Orphans of this process's descendants become its children, so that a
    test can wait for the workers of a batch it killed."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def run_in_terminal(args, columns):
    """Runs the tool with standard error on a terminal of the given width;
    returns its exit status and all it wrote there."""
    import fcntl
    import pty
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen([TOOL, *map(str, args)], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    output = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the tool ended, the terminal closed
            break
        if not chunk:
            break
        output += chunk
    os.close(master)
    return proc.wait(), output.decode()


class Batch(Folder):
    """`run IN... --out-dir DIR`: worker processes, the same results as single runs."""

    def simulate(self, count, size="16x12", reads=6):
        paths = []
        for i in range(count):
            path = self.path(f"in/exp{i}.fits")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            tool("simulate", path, "--reads", reads, "--size", size, "--seed", i + 1, "--jump-fraction", 0.2)
            paths.append(path)
        os.makedirs(self.path("out"), exist_ok=True)
        return paths

    def assert_same_planes(self, a, b):
        with fits.open(a) as x, fits.open(b) as y:
            self.assertEqual([(h.name, h.ver) for h in x], [(h.name, h.ver) for h in y])
            for hx, hy in zip(x[1:], y[1:]):
                self.assertEqual(hx.data.tobytes(), hy.data.tobytes(), (hx.name, hx.ver))

    def assert_same_as_single_runs(self, pairs, *options):
        single = self.path("single.fits")
        for path, result in pairs:
            tool("run", path, single, *options, "--overwrite", "-q")
            self.assert_same_planes(single, result)

    def stuck_batch(self, *options, stderr=subprocess.DEVNULL):
        """A batch whose one worker waits at the open of its input, an
        exposure held behind a gate (the open_gate shim) until the test opens
        it; returns the batch and its worker."""
        stuck = self.simulate(1)[0].replace("exp0.fits", "stuck.fits")
        os.rename(self.path("in/exp0.fits"), stuck)
        os.mkfifo(stuck + ".gate")
        env = dict(os.environ, LD_PRELOAD=os.environ["CRIDCALC_TEST_OPEN_GATE"], CRIDCALC_TEST_GATE=stuck)
        proc = subprocess.Popen([TOOL, "run", stuck, "--out-dir", self.path("out"), *options],
                                stderr=stderr, env=env)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)  # when a test failed with the batch still running
        worker = wait_for(lambda: children_of(proc.pid), what="the worker process")[0]
        wait_for(lambda: waits_in_open(worker), what="the worker at the gate")
        return proc, worker

    def test_results_equal_single_runs_and_reruns_skip(self):
        inputs = self.simulate(6)
        proc = tool("run", *inputs, "--out-dir", self.path("out"), "--jobs", 3, "--threshold", 5)
        self.assertIn("6 exposures", proc.stderr.splitlines()[-1])
        self.assert_same_as_single_runs([(p, self.path("out/" + os.path.basename(p))) for p in inputs],
                                        "--threshold", 5)
        before = {n: os.stat(self.path("out/" + n)).st_mtime_ns for n in os.listdir(self.path("out"))}
        again = tool("run", *inputs, "--out-dir", self.path("out"))
        self.assertEqual(again.stderr.count("skipped"), 7)  # six lines and the summary
        self.assertEqual(before, {n: os.stat(self.path("out/" + n)).st_mtime_ns for n in before})
        tool("run", *inputs[:2], "--out-dir", self.path("out"), "--overwrite")
        self.assertNotEqual(before["exp0.fits"], os.stat(self.path("out/exp0.fits")).st_mtime_ns)

    def test_a_failure_is_reported_and_the_rest_go_on(self):
        inputs = self.simulate(4)
        broken = self.path("in/broken.fits")
        with open(broken, "w") as f:
            f.write("not a FITS file\n" * 100)
        proc = tool("run", inputs[0], broken, *inputs[1:], "--out-dir", self.path("out"), "--jobs", 2, check=False)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        lines = proc.stderr.splitlines()
        self.assertEqual([l for l in lines if l.startswith(f"cridcalc: '{broken}': ")],
                         [f"cridcalc: '{broken}': not a FITS file (it does not start with SIMPLE = T)"])
        # The summary names the failed input before its closing line.
        self.assertEqual(lines[-2], f"cridcalc: failed: '{broken}': not a FITS file (it does not start with SIMPLE = T)")
        self.assertIn("4 done, 1 failed", lines[-1])
        self.assertEqual(sorted(os.listdir(self.path("out"))), [f"exp{i}.fits" for i in range(4)])

    def test_summary_file_records_every_input(self):
        import json
        inputs = self.simulate(3)
        broken = self.path("in/broken.fits")
        with open(broken, "w") as f:
            f.write("not a FITS file\n" * 100)
        out = self.path("new/deeper/results")  # made with its parents
        summary = self.path("new/deeper/results/summary.json")
        proc = tool("run", *inputs, broken, "--out-dir", out, "--summary", summary, check=False)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        with open(summary) as f:
            batch = json.load(f)
        self.assertEqual({k: batch[k] for k in ("exit_status", "interrupted", "done", "failed", "skipped")},
                         {"exit_status": 1, "interrupted": False, "done": 3, "failed": 1, "skipped": 0})
        records = batch["exposures"]
        self.assertEqual([r["name"] for r in records], inputs + [broken])
        self.assertEqual([r["output"] for r in records], [os.path.join(out, os.path.basename(p))
                                                          for p in inputs + [broken]])
        self.assertEqual([r["status"] for r in records], ["done"] * 3 + ["failed"])
        self.assertEqual(records[3]["reason"], "not a FITS file (it does not start with SIMPLE = T)")
        self.assertIsNone(records[3]["counts"])
        for record in records[:3]:
            self.assertIsNone(record["reason"])
            self.assertGreater(record["time"], 0)
            with fits.open(record["output"]) as o:
                flags = np.bitwise_or.reduce([h.data for h in o if h.name == "DQ" and h.ver > 0])
                self.assertEqual(record["counts"], {
                    "pixels": o["SCI", 0].data.size, "reads": 6, "step_performed": True,
                    "fitted": o["SCI", 0].data.size, "with_jumps": int(np.count_nonzero(flags & CR)),
                    "with_spikes": int(np.count_nonzero(flags & SPIKE)),
                    "without_good_sample": int(np.count_nonzero(o["SAMP", 0].data == 0)),
                    "nan_results": int(np.count_nonzero(np.isnan(o["SCI", 0].data))),
                    "without_usable_err": int(np.count_nonzero((o["SAMP", 0].data > 0) & (o["ERR", 0].data == 0)))})
        # A rerun keeps the results and says why each input was skipped.
        tool("run", *inputs, "--out-dir", out, "--summary", summary)
        with open(summary) as f:
            again = json.load(f)["exposures"]
        self.assertEqual([r["status"] for r in again], ["skipped"] * 3)
        self.assertEqual(again[0]["reason"], f"'{records[0]['output']}' exists (give --overwrite to replace it)")

    def test_suffix_and_input_lists(self):
        inputs = self.simulate(3)
        listing = self.path("list.txt")
        with open(listing, "w") as f:
            f.write(inputs[1] + "\n\n" + inputs[2] + "\n")
        tool("run", inputs[0], "--from", listing, "--suffix", "_cal", "--jobs", 2)
        beside = [p[:-len(".fits")] + "_cal.fits" for p in inputs]
        self.assert_same_as_single_runs(zip(inputs, beside))
        # From standard input, into a folder, with the suffix.
        proc = subprocess.run([TOOL, "run", "--from", "-", "--out-dir", self.path("out"), "--suffix", ".r"],
                              input="\n".join(inputs), capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(sorted(os.listdir(self.path("out"))), [f"exp{i}.r.fits" for i in range(3)])
        self.assert_same_as_single_runs((p, self.path(f"out/exp{i}.r.fits")) for i, p in enumerate(inputs))
        proc = tool("run", "--from", self.path("absent.txt"), "--suffix", "_x", check=False)
        self.assertEqual((proc.returncode, proc.stderr.strip()),
                         (1, f"cridcalc: '{self.path('absent.txt')}': cannot be read: No such file or directory"))

    def test_refused_before_any_exposure_runs(self):
        inputs = self.simulate(2)
        with open(self.path("a-file"), "w"):
            pass
        os.symlink(self.path("in"), self.path("in-again"))
        cases = [
            (["--out-dir", self.path("in")], 2, "--out-dir: '" + self.path("in") + "' is the folder of the input '"
             + inputs[0] + "', whose result would replace it; choose another folder or give --suffix SUFFIX"),
            (["--out-dir", self.path("in-again")], 2, "is the folder of the input"),
            (["--out-dir", self.path("a-file")], 1, "'" + self.path("a-file") + "': is not a folder"),
            (["--out-dir", self.path("a-file/below")], 1, "'" + self.path("a-file/below") + "': cannot create the folder"),
            # Not writable even for root: one line for the folder, not one per input.
            (["--out-dir", "/proc"], 1, "cridcalc: '/proc': cannot be written to: "),
            (["--suffix", ""], 2, "--suffix: '' is not a file name ending"),
            (["--suffix", "/x"], 2, "--suffix: '/x' is not a file name ending"),
            (["--jobs", 2], 2, "--jobs: for many exposures; give --out-dir DIR or --suffix SUFFIX"),
            (["--from", self.path("a-file")], 2, "--from: for many exposures"),
            (["--summary", self.path("s.json")], 2, "--summary: for many exposures"),
        ]
        for options, status, message in cases:
            with self.subTest(" ".join(map(str, options))):
                proc = tool("run", *inputs, *options, check=False)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertEqual(sorted(os.listdir(self.path("in"))), ["exp0.fits", "exp1.fits"])
                self.assertEqual(os.listdir(self.path("out")), [])
        # A result that would be another input is refused too.
        suffixed = self.path("in/exp0_x.fits")
        shutil.copy(inputs[0], suffixed)
        proc = tool("run", inputs[0], suffixed, "--suffix", "_x", "--overwrite", check=False)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(f"'{suffixed}': is the result of '{inputs[0]}' and one of the inputs", proc.stderr)

    def test_inputs_with_one_file_name_are_refused(self):
        inputs = self.simulate(1)
        os.makedirs(self.path("other"))
        twin = self.path("other/exp0.fits")
        shutil.copy(inputs[0], twin)
        proc = tool("run", inputs[0], twin, "--out-dir", self.path("out"), check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"'{twin}': has the result name of '{inputs[0]}': both would be", proc.stderr)
        self.assertEqual(os.listdir(self.path("out")), [])

    def test_a_result_written_meanwhile_counts_as_skipped(self):
        import json
        proc, _ = self.stuck_batch("--summary", self.path("summary.json"))
        # The worker waits to open its input; another process writes the
        # result meanwhile, then lets the worker read.
        result = self.path("out/stuck.fits")
        with open(result, "w") as f:
            f.write("written by another batch")
        self.open_gate_until_done(proc, self.path("in/stuck.fits.gate"))
        self.assertEqual(proc.wait(timeout=30), 0)
        with open(self.path("summary.json")) as f:
            record = json.load(f)["exposures"][0]
        self.assertEqual((record["status"], record["reason"]),
                         ("skipped", f"'{result}' was written meanwhile by another process"))
        with open(result) as f:
            self.assertEqual(f.read(), "written by another batch")

    @staticmethod
    def open_gate_until_done(proc, gate, timeout=30):
        """Opens and closes the gate for every open of the batch's input."""
        deadline = time.monotonic() + timeout
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                os.close(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:  # ENXIO: nobody is waiting at it now
                time.sleep(0.01)

    def test_interrupts_stop_the_workers_and_leave_no_partial_output(self):
        inputs = self.simulate(12, size="256x256", reads=30)
        reference = self.path("reference.fits")
        # Ctrl-C or SIGTERM to the whole process group while the first
        # exposures run, and once the first is done (its progress line
        # read), with ten or more still to go.
        for (sig, status), after_first in itertools.product(((signal.SIGINT, 130), (signal.SIGTERM, 143)),
                                                            (False, True)):
            with self.subTest(signal=sig.name, after_first=after_first):
                shutil.rmtree(self.path("out"))
                os.makedirs(self.path("out"))
                proc = subprocess.Popen([TOOL, "run", *inputs, "--out-dir", self.path("out"), "--jobs", "2"],
                                        stderr=subprocess.PIPE, start_new_session=True)
                first = b""
                if after_first:  # the batch's opening line, then the first exposure's
                    first = proc.stderr.readline() + proc.stderr.readline()
                else:
                    time.sleep(0.05)
                os.killpg(proc.pid, sig)
                _, err = proc.communicate(timeout=60)
                err = first + err
                self.assertEqual(proc.returncode, status, err)
                done = os.listdir(self.path("out"))
                self.assertLess(len(done), len(inputs))
                for name in done:  # whatever exists is complete
                    tool("run", self.path("in/" + name), reference, "--overwrite", "-q")
                    self.assert_same_planes(reference, self.path("out/" + name))

    def test_workers_end_with_their_batch_killed(self):
        become_subreaper()
        proc, worker = self.stuck_batch()
        proc.kill()
        proc.wait()
        # The orphaned worker is this process's child now: it must end by itself.
        def ended():
            pid, status = os.waitpid(worker, os.WNOHANG)
            return pid and [status]
        try:
            status = wait_for(ended, timeout=10, what="the worker to end with its batch")[0]
        except AssertionError:
            os.kill(worker, signal.SIGKILL)
            os.waitpid(worker, 0)
            raise
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status)
        self.assertEqual(os.listdir(self.path("out")), [])

    def test_signals_end_the_batch_with_their_exit_status(self):
        import json
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129)):
            with self.subTest(sig.name):
                shutil.rmtree(self.path("in"), ignore_errors=True)
                summary = self.path("summary.json")
                proc, worker = self.stuck_batch("--summary", summary)
                proc.send_signal(sig)  # the batch alone: it stops its workers itself
                self.assertEqual(proc.wait(timeout=30), status)
                self.assertFalse(os.path.exists(f"/proc/{worker}"))
                self.assertEqual(os.listdir(self.path("out")), [])
                with open(summary) as f:
                    batch = json.load(f)
                self.assertEqual((batch["exit_status"], batch["interrupted"], batch["exposures"][0]["status"]),
                                 (status, True, "not run"))

    def test_workers_show_their_input_and_an_interrupt_counts_what_did_not_run(self):
        proc, worker = self.stuck_batch(stderr=subprocess.PIPE)
        stuck = self.path("in/stuck.fits")
        with open(f"/proc/{worker}/cmdline", "rb") as f:
            self.assertEqual(f.read().rstrip(b"\0"), f"cridcalc run {stuck}".encode())
        with open(f"/proc/{worker}/comm") as f:
            self.assertEqual(f.read().strip(), "stuck.fits")
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertIn("1 exposure, interrupted, in ", err.decode().splitlines()[-1])
        self.assertIn("0 done, 0 failed, 1 not run", err.decode().splitlines()[-1])

    def test_a_full_disk_stops_the_batch(self):
        full = self.path("full")
        os.makedirs(full)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=300k", "tmpfs", full],
                                               capture_output=True).returncode != 0:
            self.skipTest("needs root to mount a small tmpfs")
        try:
            inputs = self.simulate(4)
            proc = tool("run", *inputs, "--out-dir", full, "--jobs", 1, check=False)
            written = os.listdir(full)
        finally:
            subprocess.run(["umount", full], check=True)  # before tearDown removes the folder
        self.assertEqual(proc.returncode, 1, proc.stderr)
        closing = proc.stderr.splitlines()[-1]
        self.assertIn("4 exposures, stopped at a full disk, in ", closing)
        self.assertIn("1 done, 1 failed, 2 not run", closing)
        self.assertEqual(written, ["exp0.fits"])

    def test_progress_on_a_narrow_terminal_is_one_line_redrawn(self):
        inputs = self.simulate(6, size="64x64", reads=10)
        broken = self.path("in/broken.fits")
        with open(broken, "w") as f:
            f.write("not a FITS file\n" * 100)
        status, text = run_in_terminal(["run", *inputs, broken, "--out-dir", self.path("out"), "--jobs", 2], 40)
        self.assertEqual(status, 1, text)
        lines = text.replace("\r\n", "\n").split("\n")
        # Shown from the start, each redraw erasing the last and within the
        # width; plain lines only for the failure and the summary.
        self.assertTrue(lines[0].startswith("\r\x1b[K0/7 done, 2 running"), repr(lines[0]))
        redraws = [part for line in lines for part in line.split("\r\x1b[K") if part]
        progress = [r for r in redraws if not r.startswith("cridcalc: ")]
        self.assertTrue(progress and all(len(r) <= 39 for r in progress), progress)
        self.assertIn("6/7 done, 1 failed, 0 running", progress[-1])
        self.assertEqual([r for r in redraws if r.startswith("cridcalc: ")], [
            f"cridcalc: '{broken}': not a FITS file (it does not start with SIMPLE = T)",
            f"cridcalc: failed: '{broken}': not a FITS file (it does not start with SIMPLE = T)",
            redraws[-1]])
        self.assertIn("6 done, 1 failed", redraws[-1])


class OperatorConventions(Folder):
    """Resumable batches, the conventions of GNU tools, names in files, compressed results."""

    simulate = Batch.simulate

    def test_rerunning_the_glob_resumes_and_writes_a_summary(self):
        import json
        inputs = self.simulate(3)
        summary = self.path("summary.json")
        tool("run", *inputs, "--suffix", "_cal", "--summary", summary)
        results = sorted(glob_in(self.path("in"), "_cal.fits"))
        proc = tool("run", *sorted(glob_in(self.path("in"), ".fits")), "--suffix", "_cal", "--summary", summary)
        self.assertIn("3 skipped (results exist), 3 skipped (results among the inputs)", proc.stderr)
        with open(summary) as f:
            batch = json.load(f)
        self.assertEqual((batch["exit_status"], batch["done"], batch["skipped"]), (0, 0, 6))
        self.assertEqual(sorted(glob_in(self.path("in"), "_cal.fits")), results)
        # With --overwrite the old results are replaced, not run as inputs.
        proc = tool("run", *sorted(glob_in(self.path("in"), ".fits")), "--suffix", "_cal", "--overwrite")
        self.assertIn("3 done, 0 failed, 3 skipped (results among the inputs)", proc.stderr)
        self.assertEqual(sorted(glob_in(self.path("in"), "_cal.fits")), results)
        # A file listed twice, under two names, runs once; a dry run writes nothing.
        again = [inputs[0], inputs[0].replace("/in/", "/in/./")]
        dry = tool("run", *again, "--out-dir", self.path("dry"), "--dry-run")
        self.assertEqual(dry.stdout.splitlines()[-1], "dry run: 1 exposure to run, 0 to skip; nothing written")
        self.assertFalse(os.path.exists(self.path("dry")))
        # A refused batch leaves a summary that says so, not the old one.
        for options, status, why in ((["--out-dir", inputs[0]], 1, "is not a folder"),
                                     (["--suffix", ""], 2, "--suffix: '' is not a file name ending")):
            with self.subTest(why):
                refused = tool("run", *inputs, *options, "--summary", summary, check=False)
                self.assertEqual(refused.returncode, status)
                with open(summary) as f:
                    batch = json.load(f)
                self.assertEqual((batch["exit_status"], batch["not_run"]), (status, 3))
                self.assertIn(why, batch["refused"])

    def test_lists_logs_quiet_and_repeated_options(self):
        import json
        inputs = self.simulate(2)
        listing = self.path("list0")
        with open(listing, "wb") as f:
            f.write(b"\0".join(p.encode() for p in inputs) + b"\0")
        log = self.path("log.jsonl")
        proc = tool("run", "--from0", listing, "--out-dir", self.path("out"), "--log", log, "-q",
                    "--threshold", 3, "--threshold", 5)
        self.assertEqual(proc.stderr, "")
        with open(log) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(sorted(r["name"] for r in records), inputs)
        self.assertTrue(all(r["status"] == "done" for r in records))
        with fits.open(self.path("out/exp0.fits")) as o:
            self.assertEqual(o[0].header["CRTHRESH"], 5)
        # A thread count the processors cannot hold is lowered, and said once.
        proc = tool("run", *inputs, "--out-dir", self.path("lowered"), "--jobs", 2, "--threads", 1024)
        self.assertEqual(proc.stderr.count("--threads 1024 lowered to "), 1, proc.stderr)
        single = self.path("single.fits")
        tool("run", inputs[0], single, "--mode", "MULTI", "-q")
        proc = tool("run", inputs[0], single, "--skip-existing")
        self.assertEqual(proc.stderr, f"cridcalc: '{single}': skipped, it exists\n")

    def test_odd_and_long_names_make_valid_files_and_json(self):
        import json
        source = self.simulate(1)[0]
        long = "x" * 90
        # The name's bytes; CRINFILE (printable ASCII); the name in the JSON (UTF-8).
        cases = [
            (b"caf\xe9 \x01" + long.encode() + b".fits", "caf\\xE9 \\x01" + long + ".fits",
             "caf\\xE9 \\x01" + long + ".fits"),
            ("café's\\.fits".encode(), "caf\\xC3\\xA9's\\x5C.fits", "café's\\x5C.fits"),
        ]
        for name, in_header, in_json in cases:
            with self.subTest(in_json):
                odd = os.path.join(os.fsencode(self.path("in")), name)
                shutil.copy(source, odd)
                summary = self.path("s.json")
                tool("run", os.fsdecode(odd), "--out-dir", self.path("out"), "--summary", summary)
                out = os.path.join(os.fsencode(self.path("out")), name)
                shutil.copy(out, self.path("plain-name.fits"))  # fitsverify's own messages name the file
                fitsverify(self.path("plain-name.fits"))
                with fits.open(self.path("plain-name.fits")) as o:
                    self.assertEqual(o[0].header["CRINFILE"], in_header)
                    self.assertIn(in_header, "".join(o[0].header["HISTORY"]))
                with open(summary, "rb") as f:
                    batch = json.loads(f.read().decode("utf-8"))
                self.assertEqual(os.path.basename(batch["exposures"][0]["name"]), in_json)
                os.remove(odd)

    def test_compressed_results_hold_the_same_bits(self):
        plain_input = self.simulate(1, size="300x40")[0]
        subprocess.run(["fpack", "-O", plain_input + ".fz", plain_input], check=True)
        for given in (plain_input, plain_input + ".fz"):
            with self.subTest(os.path.basename(given)):
                stem = os.path.basename(given)
                plain, packed, unpacked = (self.path(f"{n}-{stem}.fits") for n in ("plain", "packed", "unpacked"))
                tool("run", given, plain, "-q")
                tool("run", given, packed, "-q", "--compress")
                fitsverify(packed)
                subprocess.run(["funpack", "-O", unpacked, packed], check=True)
                self.assert_compressed_as_written(given, plain, packed, unpacked)

    def assert_compressed_as_written(self, given, plain, packed, unpacked):
        """The HDUs the run wrote compressed, funpack and astropy reading the
        plain result's bits; the HDUs copied from the input as they were."""
        with fits.open(plain) as p, fits.open(packed) as c, fits.open(unpacked) as u, \
                fits.open(given, disable_image_compression=True) as g, \
                fits.open(packed, disable_image_compression=True) as raw:
            self.assertEqual([(h.name, h.ver) for h in p], [(h.name, h.ver) for h in c])
            copied = {(h.name, h.ver): h for h in g[1:]}
            with open(given, "rb") as f, open(packed, "rb") as o:
                given_bytes, packed_bytes = f.read(), o.read()
            for hp, hc, hu, hr in zip(p[1:], c[1:], u[1:], raw[1:]):
                ours = hp.ver == 0 or hp.name == "DQ"
                if ours:
                    self.assertIsInstance(hc, fits.CompImageHDU)
                    self.assertEqual(hc._header["ZCMPTYPE"], "GZIP_2" if hp.data.dtype.kind == "f" else "RICE_1")
                    self.assertEqual(hc._header.get("ZQUANTIZ", "NONE"), "NONE")
                else:
                    source = copied[(hp.name, hp.ver)].fileinfo()
                    kept = hr.fileinfo()
                    self.assertEqual(packed_bytes[kept["hdrLoc"]:kept["datLoc"] + kept["datSpan"]],
                                     given_bytes[source["hdrLoc"]:source["datLoc"] + source["datSpan"]])
                def bits(data):
                    return data.astype(data.dtype.newbyteorder(">")).tobytes()
                self.assertEqual(bits(hc.data), bits(hp.data), (hp.name, hp.ver))
                if ours:  # an .fz input's own planes are fpack's, lossy: its decoders may differ
                    self.assertEqual(bits(hu.data), bits(hp.data), (hp.name, hp.ver))


def glob_in(folder, ending):
    return [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(ending)]

class Quicklook(Folder):
    @staticmethod
    def map_panel(png):
        """Width and height of the rejection map of an exposure without
        rejections: the block of its clean grey in the right half, where
        rows and columns are mostly of that grey."""
        from PIL import Image
        image = np.asarray(Image.open(png).convert("RGB")).astype(int)
        right = image[:, image.shape[1] // 2:]
        clean = np.all(np.abs(right - 0.88 * 255) <= 1, axis=2)
        rows = np.flatnonzero(clean.sum(axis=1) > clean.sum(axis=1).max() / 2)
        cols = np.flatnonzero(clean.sum(axis=0) > clean.sum(axis=0).max() / 2)
        return cols[-1] - cols[0] + 1, rows[-1] - rows[0] + 1

    def test_panels_have_the_exposure_shape(self):
        # Not square, so that columns and rows cannot be swapped unseen.
        for cols, rows in ((9, 12), (70, 40), (256, 256)):
            with self.subTest(size=f"{cols}x{rows}"):
                exposure, result, png = self.path("exp.fits"), self.path("res.fits"), self.path("look.png")
                tool("simulate", exposure, "--reads", 5, "--size", f"{cols}x{rows}", "--jump-fraction", 0,
                     "--spike-fraction", 0, "--flag-fraction", 0, "--overwrite")
                tool("run", exposure, result, "--overwrite", "-q")
                tool("quicklook", result, "-o", png, "--overwrite")
                png_size(png)
                width, height = self.map_panel(png)
                enlarged = width // cols  # every pixel of the file a square of this side
                self.assertEqual((width, height), (enlarged * cols, enlarged * rows))
                self.assertTrue(256 <= enlarged * max(rows, cols) <= 1024)

    def slope_panel(self, png):
        """The grey levels of the slope panel: the widest block of grey in
        the left half, where rows and columns are mostly grey."""
        from PIL import Image
        image = np.asarray(Image.open(png).convert("RGB")).astype(int)
        left = image[:, :image.shape[1] // 2]
        grey = (left[..., 0] == left[..., 1]) & (left[..., 1] == left[..., 2]) & (left[..., 0] % 255 != 0)

        def longest_run(indices):
            return max(np.split(indices, np.flatnonzero(np.diff(indices) != 1) + 1), key=len)

        rows = longest_run(np.flatnonzero(grey.sum(axis=1) > grey.sum(axis=1).max() / 2))
        cols = longest_run(np.flatnonzero(grey[rows].sum(axis=0) > 0.9 * len(rows)))
        return left[rows[0]:rows[-1] + 1, cols[0]:cols[-1] + 1, 0]

    def test_a_reduced_slope_panel_is_stretched_by_what_it_shows(self):
        # Shown 4 x 4 as one, block means scatter a quarter as much as single
        # pixels: stretched by the pixels' limits, they would all be mid grey.
        exposure, result, png = self.path("exp.fits"), self.path("res.fits"), self.path("look.png")
        tool("simulate", exposure, "--reads", 4, "--size", "3100x120")
        tool("run", exposure, result, "-q")
        tool("quicklook", result, "-o", png)
        low, high = np.percentile(self.slope_panel(png), [5, 95])
        self.assertGreater(high - low, 0.35 * 255)

    def test_refuses_an_exposure_without_results(self):
        exposure = self.path("exp.fits")
        tool("simulate", exposure, "--reads", 3, "--size", "4x4")
        proc = tool("quicklook", exposure, "-o", self.path("look.png"), check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("holds no results", proc.stderr)
        self.assertFalse(os.path.exists(self.path("look.png")))

    def test_without_cairo_only_pictures_fail(self):
        # cairo is loaded when a picture is drawn: an unloadable one (an empty
        # file found first) stops quicklook with one line, and run still works.
        os.makedirs(self.path("lib"))
        open(self.path("lib/libcairo.so.2"), "wb").close()
        env = dict(os.environ, LD_LIBRARY_PATH=self.path("lib") + ":" + os.environ.get("LD_LIBRARY_PATH", ""))
        exposure, result, png = self.path("exp.fits"), self.path("res.fits"), self.path("look.png")
        tool("simulate", exposure, "--reads", 3, "--size", "4x4")
        subprocess.run([TOOL, "run", exposure, result, "-q"], env=env, check=True)
        proc = subprocess.run([TOOL, "quicklook", result, "-o", png], env=env, capture_output=True, text=True)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertIn("cridcalc: cannot draw pictures: libcairo.so.2 could not be loaded", proc.stderr)
        self.assertFalse(os.path.exists(png))


if __name__ == "__main__":
    unittest.main()
