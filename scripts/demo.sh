#!/usr/bin/env bash
# Installs what is missing (as root), builds, and runs `cridcalc demo`: a
# simulated full-size exposure written to FITS, processed and scored.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps
cmake -S . -B build
cmake --build build -j "$(nproc)"
build/cli/cridcalc demo
