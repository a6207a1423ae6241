"""The file layer's refusals as Python exceptions: one exception per status
code, outputs that are no regular file never replaced, and a thread the
system will not start ending a call with an exception, not the interpreter."""
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

import pytest

import cridcalc
from conftest import make_exposure


def _exposure(path, **options):
    cridcalc.write_exposure(cridcalc.Exposure(*make_exposure(3, 4, 5, seed=1), options={"units": "counts", **options}),
                            path)
    return path


def _fifo(path):
    os.mkfifo(path)


def _socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


CASES = {
    "no such input": (lambda d: cridcalc.read_exposure(d / "absent.fits"), FileNotFoundError, "absent.fits: no such file"),
    "a folder as input": (lambda d: cridcalc.read_exposure(d), IsADirectoryError, "is a folder"),
    "no folder for the output": (lambda d: cridcalc.run_file(_exposure(d / "e.fits"), d / "none" / "o.fits"),
                                 FileNotFoundError, "its folder .*none does not exist"),
    "an output that exists": (lambda d: cridcalc.write_exposure(cridcalc.read_exposure(_exposure(d / "e.fits")),
                                                                d / "e.fits"),
                              FileExistsError, r"e.fits: already exists \(pass overwrite=True to replace it\)$"),
    "a folder as output": (lambda d: cridcalc.run_file(_exposure(d / "e.fits"), d, overwrite=True),
                           IsADirectoryError, "is a folder"),
    "units missing": (lambda d: cridcalc.run_file(_write_without_units(d / "e.fits"), d / "o.fits"),
                      ValueError, "DATAUNIT is missing; pass units='counts' or units='rate'$"),
}


def _write_without_units(path):
    cridcalc.write_exposure(cridcalc.Exposure(*make_exposure(3, 4, 5, seed=1)), path)
    return path


@pytest.mark.parametrize("case", CASES)
def test_each_status_code_raises_its_exception(tmp_path, case):
    call, error, text = CASES[case]
    with pytest.raises(error, match=text) as raised:
        call(tmp_path)
    assert "--" not in str(raised.value)  # no option of the tool in Python's words


@pytest.mark.parametrize("make, text", [
    (_fifo, "is not a regular file"), (_socket, "is not a regular file"),
    (lambda p: os.symlink(p.parent / "target.fits", p), "is a symbolic link"),
], ids=["FIFO", "socket", "symbolic link"])
def test_outputs_that_are_no_regular_file_are_never_replaced(tmp_path, make, text):
    exposure = _exposure(tmp_path / "e.fits")
    arrays = make_exposure(3, 4, 5, seed=1)
    result = cridcalc.fit(*arrays, units="counts")
    out = tmp_path / "out.fits"
    make(out)
    before = os.lstat(out)
    for write in (lambda: cridcalc.run_file(exposure, out, overwrite=True),
                  lambda: result.save(out, arrays[0], arrays[1], arrays[3], overwrite=True),
                  lambda: cridcalc.write_exposure(cridcalc.read_exposure(exposure), out, overwrite=True)):
        with pytest.raises(ValueError, match="out.fits: " + text):
            write()
        assert stat.S_IFMT(os.lstat(out).st_mode) == stat.S_IFMT(before.st_mode)
    assert not (tmp_path / "target.fits").exists()


CHILD = """
import os, resource, sys
import cridcalc
# The libraries loaded first: the build tree may be out of the other user's reach.
cridcalc._library.library()
cridcalc._files.library()
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
try:
    cridcalc.run_file(sys.argv[1], sys.argv[2])
except RuntimeError as e:
    print(e)
"""


def test_a_thread_the_system_will_not_start_raises_runtime_error():
    folder = tempfile.mkdtemp()  # in /tmp, which the child's user may reach
    try:
        os.chmod(folder, 0o777)
        exposure = _exposure(os.path.join(folder, "e.fits"))
        out = os.path.join(folder, "out.fits")
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        done = subprocess.run([sys.executable, "-c", CHILD, exposure, out], capture_output=True, text=True, env=env,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == f"{exposure}: cannot start a thread: Resource temporarily unavailable"
        assert not os.path.exists(out)
    finally:
        shutil.rmtree(folder)
