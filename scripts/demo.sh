#!/usr/bin/env bash
# Installs what is missing (as root), builds, and runs the step on a
# built-in synthetic exposure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install-deps
cmake -S . -B build
cmake --build build -j "$(nproc)"
build/synthetic_exposure
