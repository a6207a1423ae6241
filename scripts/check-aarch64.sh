#!/usr/bin/env bash
# Builds the fit's unit tests, the differential test (the library and
# the array interface beside the straightforward driver) and the optimal
# method's test against its dense model for 64-bit ARM with
# the cross compiler (cmake/aarch64-linux-gnu.cmake) and runs them under
# qemu: the results must be the same bits on a processor without SSE,
# through the generic vector path. The layers over files are left out: the
# cross build has no CFITSIO or cairo. GoogleTest is built from Debian's
# sources. Needs g++-aarch64-linux-gnu and qemu-user (.ci/install-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-aarch64}
cmake -S . -B "$out" --toolchain "$PWD/cmake/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCRIDCALC_FILES=OFF -DCRIDCALC_BENCH=OFF -DCRIDCALC_GTEST_SOURCE=/usr/src/googletest > /dev/null
cmake --build "$out" -j "$(nproc)" --target rampfit_tests differential_tests optimal_tests

export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
qemu-aarch64 "$out"/tests/rampfit_tests
qemu-aarch64 "$out"/tests/differential_tests
qemu-aarch64 "$out"/tests/optimal_tests
