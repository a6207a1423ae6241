#!/usr/bin/env bash
# Robustness checks, run by CI after the normal build and tests:
#  1. the library and the whole test suite built with AddressSanitizer and
#     UndefinedBehaviorSanitizer (clang) in build-asan/, running the same ctest;
#  2. the array interface's threaded paths built with ThreadSanitizer (clang)
#     in build-tsan/, running its tests and the differential test's whole
#     exposures through it;
#  3. valgrind memcheck over the end-to-end tests and the example host of the
#     normal build in build/: any memory error or leak fails;
#  4. a bounded run of the fuzz target over do_cridcalc, FUZZ_SECONDS long
#     (default 60), starting from the seeds in robust/corpus;
#  5. as long a run of the fuzz target over the file layer's reading,
#     from the tiny exposure files in files/fuzz/corpus, and of the
#     differential target comparing the screen's map of the HDUs with
#     CFITSIO's, from the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

# Every target is also instrumented for the fuzzer's coverage, which the
# sanitizer runtime serves in the programs that are not the fuzzer. The
# function-type check is left out: its handler lives in the runtime's C++
# part, which C hosts of the C++ library do not link.
sanitize="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=all"
sanitize+=" -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-asan -DCRIDCALC_FUZZ=ON \
  -DCMAKE_C_FLAGS="$sanitize -fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="$sanitize -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize"
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS="suppressions=$PWD/robust/lsan.supp"
# Tests that load the library into a host built without the sanitizers
# (GDL, the gdl.* tests; Python, the python_* tests) cannot load the
# sanitized library; the normal build runs them, and the tool's peak-memory
# test, whose bound the sanitizers' shadow memory would break.
ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^(gdl[.]|python_|cli_Memory$)'

# Every call starts and joins threads of its own; callers run on threads of
# theirs in the tests. Any race, lock-order inversion or thread leak fails.
tsan="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_C_FLAGS="$tsan" -DCMAKE_CXX_FLAGS="$tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="$tsan" -DCMAKE_SHARED_LINKER_FLAGS="$tsan"
cmake --build build-tsan -j "$jobs" --target arrays_tests differential_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(FitArrays|FitTiles|Refusals)[.]|^Differential[.]FullSky'

cmake -S . -B build
cmake --build build -j "$jobs"
# The array interface's tests without their largest exposures, which the
# sanitizer build runs.
for program in build/tests/host_tests build/synthetic_exposure \
  "build/arrays/tests/arrays_tests --gtest_filter=-FitArrays.EveryOutputHasTheLibrarysBitsForExposuresOfAnySizeOnAnyThreads"; do
  echo "valgrind memcheck: $program"
  # shellcheck disable=SC2086 # a program with its arguments
  valgrind -q --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible $program > build/valgrind.log 2>&1 ||
    { cat build/valgrind.log; exit 1; }
done

# The run's own corpus grows in build-asan/; the seeds stay as committed.
mkdir -p build-asan/fuzz-corpus
build-asan/robust/fuzz_cridcalc -max_total_time="$fuzz_seconds" -timeout=10 \
  -max_len=4096 -len_control=0 -print_final_stats=1 \
  -artifact_prefix=build-asan/fuzz- build-asan/fuzz-corpus robust/corpus

mkdir -p build-asan/fuzz-reader-corpus
build-asan/files/fuzz/fuzz_exposure_reader -max_total_time="$fuzz_seconds" -timeout=10 \
  -max_len=65536 -rss_limit_mb=1024 -malloc_limit_mb=256 -print_final_stats=1 \
  -artifact_prefix=build-asan/fuzz-reader- build-asan/fuzz-reader-corpus files/fuzz/corpus

mkdir -p build-asan/fuzz-map-corpus
build-asan/files/fuzz/fuzz_hdu_map -max_total_time="$fuzz_seconds" -timeout=10 \
  -max_len=65536 -rss_limit_mb=1024 -malloc_limit_mb=256 -print_final_stats=1 \
  -artifact_prefix=build-asan/fuzz-map- build-asan/fuzz-map-corpus files/fuzz/corpus
