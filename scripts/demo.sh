#!/usr/bin/env bash
# Installs what the demo needs and is missing (as root: the compiler, CMake
# and the tool's libraries, not the CI's whole list), builds, and runs
# `cridcalc demo`: a simulated full-size exposure written to FITS,
# processed and scored.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps --demo
cmake -S . -B build
cmake --build build -j "$(nproc)"
build/cli/cridcalc demo
echo "The tool is build/cli/cridcalc; every command has --help (build/cli/cridcalc run --help)."
