#!/usr/bin/env bash
# Builds the project in build/ and runs the benchmark; arguments go to the
# benchmark (for example --benchmark_filter='26 samples').
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j 4 --target cridcalc_bench
build/bench/cridcalc_bench "$@"
