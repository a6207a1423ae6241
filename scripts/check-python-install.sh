#!/usr/bin/env bash
# Installs the Python package as a user would, into a fresh venv that sees
# Debian's numpy, astropy and dask (--system-site-packages):
#   pip install --no-build-isolation --no-index .
# then, from another folder, checks its version against the project's,
# reads a compressed exposure with it and runs the package's array and dask
# tests against the installed copy. Also
# builds the wheel (python3 -m build), which reuses pip's CMake build.
#   check-python-install.sh [BUILD]   (BUILD: the test build, default build/,
#                                       whose tool and libraries the tests use)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-python-install: $*" >&2; exit 1; }

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
python=$work/venv/bin/python
"$python" -m pip install --quiet --no-build-isolation --no-index "$root"
/usr/bin/python3 -m build --no-isolation --wheel --outdir "$work/dist" "$root" >"$work/wheel.log" 2>&1 ||
  { cat "$work/wheel.log"; fail "python3 -m build failed"; }

project=$(sed -n 's/^project(cridcalc VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
wheel=$(cd "$work/dist" && ls cridcalc-*.whl)
[[ $wheel == cridcalc-$project-* ]] || fail "the wheel $wheel is not of version $project"
/usr/bin/python3 -m zipfile -l "$work/dist/$wheel" | grep -q "^cridcalc/libcridcalc_arrays.so " || fail "the wheel lacks the array library"
/usr/bin/python3 -m zipfile -l "$work/dist/$wheel" | grep -q "^cridcalc/cridcalc-unpack " ||
  fail "the wheel lacks the helper that decodes compressed images"

cd "$work"
env -u PYTHONPATH "$python" - "$project" "$work/venv" <<'PY'
import importlib.metadata, pathlib, sys
import numpy as np
import cridcalc

project, venv = sys.argv[1], sys.argv[2]
assert cridcalc.__file__.startswith(venv), f"imported {cridcalc.__file__}, not the installed copy"
assert cridcalc.__version__ == importlib.metadata.version("cridcalc") == project, cridcalc.__version__
assert (pathlib.Path(cridcalc.__file__).parent / "py.typed").exists()
ramp = np.arange(4, dtype=np.float32)[:, None, None] * np.ones((4, 2, 3), np.float32)
assert (cridcalc.fit(5 * ramp, 1.0, None, np.arange(4)).sci == 15).all()
PY
# A compressed exposure, decoded by the helper installed beside the package.
"$build/cli/cridcalc" simulate "$work/plain.fits" --reads 3 --size 8x8
/usr/bin/python3 "$root/tests/install/compress_exposure.py" "$work/plain.fits" "$work/compressed.fits"
env -u PYTHONPATH -u CRIDCALC_UNPACK "$python" -c \
  'import sys, cridcalc; assert cridcalc.read_exposure(sys.argv[1]).sci.shape == (3, 8, 8)' "$work/compressed.fits" ||
  fail "the installed package cannot read a compressed exposure"
env -u PYTHONPATH CRIDCALC_LIBRARY="$build/libcridcalc.so" CRIDCALC_MESSAGE_SHIM="$build/libidl_message_shim.so" \
    CRIDCALC_TOOL="$build/cli/cridcalc" MPLBACKEND=Agg \
    "$python" -m pytest -q -p no:cacheprovider "$root/python/tests/test_fit.py" "$root/python/tests/test_dask.py"
echo "check-python-install: the installed package $project passes its tests"
