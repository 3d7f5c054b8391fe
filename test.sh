#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_DEVELOPER=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# Further suites (cross builds, sanitizers, fuzzing), each self-contained.
for suite in scripts/test.d/*.sh; do
  [[ -e "$suite" ]] || continue
  echo "== ${suite##*/}"
  bash "$suite"
done
