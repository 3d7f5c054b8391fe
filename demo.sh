#!/usr/bin/env bash
# Installs what is missing, builds in release mode, and shows the effect as a host sees it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELTRIX_TESTS=OFF -DVELTRIX_BENCH=OFF
cmake --build build-release -j"$(nproc)"
