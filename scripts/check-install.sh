#!/usr/bin/env bash
# Checks what `cmake --install` and cpack make of the build in BUILD (default
# build/, as scripts/test.sh leaves it):
#  1. installs into a temporary prefix, in which no file may hold the path of
#     the source or the build folder, and which holds every file under /usr
#     that the man page's FILES section names;
#  2. builds the consumer projects of tests/install/ outside the tree against
#     that prefix (one with find_package, one with pkg-config) and runs their
#     programs on the library, the array library and the file library;
#  3. runs the installed IDL routine in GDL with the installed library and
#     shim, and the installed Python package; the installed tool and package
#     on a compressed exposure, decoded by the installed helper;
#  4. as root only: builds the .deb, checks its licence and changelog and
#     runs lintian on it, installs it with apt-get, runs the installed tool,
#     man page, Python package and IDL routine from another folder, and
#     removes the package again.
#   check-install.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
installed_deb=0
cleanup() {
  if [ "$installed_deb" -eq 1 ]; then apt-get remove -y -o DPkg::Lock::Timeout=300 cridcalc >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
fail() { echo "check-install: $*" >&2; exit 1; }
# Runs a command whose output matters only when it fails.
quiet() {
  local log
  log=$(mktemp -p "$work")
  "$@" >"$log" 2>&1 || { cat "$log"; fail "failed: $*"; }
}

# The example host's two reported pixels: 25 counts/s up to 16 s (a jump
# after it) and up to 18 s.
check_example() {
  local out
  out=$("$@")
  echo "$out"
  grep -q '^result 0, status 0' <<<"$out" && grep -q '^pixel (0,0): slope 400 counts' <<<"$out" &&
    grep -q '^pixel (0,1): slope 450 counts' <<<"$out" || fail "unexpected output of $*"
}

# The installed routine on 2 x 3 pixels of 4 reads rising 5 counts per
# second, a second apart: 15 counts, with the settings line printed by the
# preloaded shim. check_routine SHIM IDL_FOLDER LIBRARY ('' for the plain
# name, found by the system's library search).
check_routine() {
  local out statement="t = rebin(reform(reverse(findgen(4)), 1, 1, 4), 2, 3, 4)"
  statement+=" & r = cridcalc(5 * t, 1 + 0 * t, intarr(2, 3, 4), t)"
  statement+=" & print, 'slope ' + string(r.sci[1, 2], format='(F0.3)') + ' result ' + strtrim(r.result, 2)"
  out=$(env -u DISPLAY -u GDL_STARTUP -u IDL_STARTUP LD_PRELOAD="$1" CRIDCALC_LIBRARY="$3" \
        gdl -quiet -e "!QUIET = 1 & !PATH = '$2:' + !PATH & $statement" </dev/null 2>&1)
  echo "$out"
  grep -qx 'slope 15.000 result 0' <<<"$out" && grep -q 'CRIDCALC using 4 sigma' <<<"$out" ||
    fail "the installed IDL routine in GDL gave an unexpected output"
}

# Compressed planes are decoded by the installed helper, which the installed
# library finds from its own folder: the tool runs a compressed exposure and
# Python reads it. check_compressed TOOL PYTHON_FOLDER
check_compressed() {
  rm -f "$work/plain.fits" "$work/compressed.fits" "$work/compressed-result.fits"
  "$1" simulate "$work/plain.fits" --reads 3 --size 8x8
  /usr/bin/python3 "$root/tests/install/compress_exposure.py" "$work/plain.fits" "$work/compressed.fits"
  env -u CRIDCALC_UNPACK "$1" run "$work/compressed.fits" "$work/compressed-result.fits" -q ||
    fail "the installed tool cannot run a compressed exposure"
  env -u CRIDCALC_UNPACK PYTHONPATH="$2" /usr/bin/python3 -B -c \
    'import sys, cridcalc; assert cridcalc.read_exposure(sys.argv[1]).sci.shape == (3, 8, 8)' "$work/compressed.fits" ||
    fail "the installed Python package cannot read a compressed exposure"
}

# Every file under /usr that the man page's FILES section names (roff's
# escaped hyphens plain), under the prefix PREFIX in place of /usr.
check_named_files() {
  local named
  for named in $(sed -n 's|^\.I /usr/||p' "$root/cli/cridcalc.h2m" | sed 's|\\-|-|g'); do
    [ -e "$1/$named" ] || fail "the man page names /usr/$named, which $1 does not hold"
  done
}

cmake --build "$build" -j "${JOBS:-4}"
prefix=$work/prefix
libdir=$prefix/$(cache CMAKE_INSTALL_LIBDIR)
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into a temporary prefix:"
(cd "$prefix" && find . ! -type d | sort)

leaks=$(grep -rlF -e "$root" -e "$build" "$prefix" || true)
[ -z "$leaks" ] || fail "installed files hold a path of the build machine: $leaks"
check_named_files "$prefix"

cp -r tests/install/find-package tests/install/pkg-config "$work/"
for project in find-package pkg-config; do
  cp examples/synthetic_exposure.c tests/install/fit_arrays.c tests/install/run_file.c "$work/$project/"
done
quiet cmake -S "$work/find-package" -B "$work/find-package/build" -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$work/find-package/build"
check_example "$work/find-package/build/synthetic_exposure"
"$work/find-package/build/fit_arrays"
PKG_CONFIG_PATH=$libdir/pkgconfig quiet make -C "$work/pkg-config"
LD_LIBRARY_PATH=$libdir check_example "$work/pkg-config/synthetic_exposure"
LD_LIBRARY_PATH=$libdir "$work/pkg-config/fit_arrays"
"$prefix/bin/cridcalc" simulate "$work/exposure.fits" --reads 3 --size 8x8
"$work/find-package/build/run_file" "$work/exposure.fits" "$work/find-package.fits"
LD_LIBRARY_PATH=$libdir "$work/pkg-config/run_file" "$work/exposure.fits" "$work/pkg-config.fits"

check_routine "$libdir/libidl_message_shim.so" "$prefix/share/cridcalc/idl" "$libdir/libcridcalc.so"
# Debian's python3, for which the package is installed; -B: no byte code
# left beside the installed modules.
PYTHONPATH=$prefix/$(cache CRIDCALC_INSTALL_PYTHONDIR) /usr/bin/python3 -B tests/install/fit_python.py \
  "$prefix/$(cache CRIDCALC_INSTALL_PYTHONDIR)"
check_compressed "$prefix/bin/cridcalc" "$prefix/$(cache CRIDCALC_INSTALL_PYTHONDIR)"

if [ "$(id -u)" -ne 0 ]; then
  echo "check-install: not root, so the .deb is not built, installed and checked"
  exit 0
fi
(cd "$build" && quiet cpack -G DEB)
deb=$build/cridcalc_$(cache CMAKE_PROJECT_VERSION)_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $deb"
dpkg-deb -c "$deb"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
# The licence, which BSD-3-Clause requires in binary distributions, and the
# changelog, where Debian users look for them.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/cridcalc/copyright |
  grep -q 'Redistributions in binary form must reproduce' || fail "the .deb has no licence in /usr/share/doc/cridcalc/copyright"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/cridcalc/changelog.gz | gzip -dc |
  grep -q "^cridcalc ($(cache CMAKE_PROJECT_VERSION))" || fail "the .deb's changelog does not name this version"
# lintian: every tag shown; only the placeholder contact address (the
# project publishes none) may remain among the errors.
if command -v lintian >/dev/null; then
  lintian --info "$deb" || true
  lintian --fail-on error --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$deb" ||
    fail "lintian reports errors in the .deb"
fi
installed_deb=1
DEBIAN_FRONTEND=noninteractive quiet apt-get install -y -o DPkg::Lock::Timeout=300 "$deb"

cd "$work"
[ "$(command -v cridcalc)" = /usr/bin/cridcalc ] || fail "cridcalc is not /usr/bin/cridcalc"
[ "$(cridcalc --version | head -n 1)" = "cridcalc $(cache CMAKE_PROJECT_VERSION)" ] || fail "cridcalc --version"
cridcalc demo
# Pictures load cairo when they are drawn: the package must bring it.
cridcalc simulate exp.fits --reads 3 --size 8x8
cridcalc run exp.fits result.fits -q
cridcalc quicklook result.fits -o look.png
[ -s look.png ] || fail "cridcalc quicklook wrote no picture"
[ "$(man -w cridcalc)" = /usr/share/man/man1/cridcalc.1.gz ] || fail "man -w cridcalc: $(man -w cridcalc)"
man cridcalc 2>/dev/null | grep -q '^EXIT STATUS' || fail "man cridcalc shows no EXIT STATUS"
check_named_files /usr
check_routine "/usr/$(cache CMAKE_INSTALL_LIBDIR)/libidl_message_shim.so" /usr/share/cridcalc/idl ''
/usr/bin/python3 -c 'import cridcalc'
/usr/bin/python3 "$root/tests/install/fit_python.py" "/usr/$(cache CRIDCALC_INSTALL_PYTHONDIR)"
check_compressed /usr/bin/cridcalc "/usr/$(cache CRIDCALC_INSTALL_PYTHONDIR)"
quiet apt-get remove -y -o DPkg::Lock::Timeout=300 cridcalc
installed_deb=0
# The byte code that the imports above wrote goes with the package.
[ ! -e "/usr/$(cache CRIDCALC_INSTALL_PYTHONDIR)/cridcalc" ] || fail "the removed package left its Python folder"
echo "check-install: passed"
