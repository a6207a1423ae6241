#!/usr/bin/env bash
# Builds the library, the fit's unit tests and the differential test (with
# the array interface) for 64-bit ARM with the cross compiler and runs them under qemu: the results
# must be the same bits on a processor without SSE, through the generic
# vector path. Needs g++-aarch64-linux-gnu and qemu-user (.ci/install-deps).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-aarch64}
mkdir -p "$out"
cd "$out"
cxx=aarch64-linux-gnu-g++
gtest=/usr/src/googletest/googletest
flags=(-std=c++17 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -Wno-psabi -fPIC
       -I"$root/include" -I"$root/src" -I"$root/bench" -I"$root/tests" -I"$gtest/include")
library_sources=("$root"/src/{do_cridcalc,messages,mcrid,block_fit,report,settings,row_segment_narrow,rampfit}.cpp)
# The array interface, which the differential test runs beside the library.
arrays_sources=("$root"/arrays/{fit,checks,step,exposure_fit,tile_stream,workers,explain,settings_1_1,sample_checks}.cpp)

"$cxx" "${flags[@]}" -fvisibility=hidden -shared -o libcridcalc.so "${library_sources[@]}" \
  -Wl,--version-script="$root/src/exports.map"
[ -f gtest-all.o ] || "$cxx" -std=c++17 -O2 -I"$gtest/include" -I"$gtest" -c \
  "$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc"
"$cxx" "${flags[@]}" -o rampfit_tests "$root"/tests/{linfit,rejection,fitsamps}_test.cpp \
  "$root/src/rampfit.cpp" gtest-all.o gtest_main.o -pthread
"$cxx" "${flags[@]}" -DCRIDCALC_LIBRARY_PATH="\"$PWD/libcridcalc.so\"" -rdynamic \
  -o differential_tests "$root"/tests/{test_host,differential_test}.cpp \
  "$root"/bench/{reference_driver,synthetic_exposure}.cpp "${library_sources[@]}" \
  -I"$root/arrays" "${arrays_sources[@]}" gtest-all.o gtest_main.o -ldl -pthread

export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
qemu-aarch64 ./rampfit_tests
qemu-aarch64 ./differential_tests
