#!/usr/bin/env bash
# The Windows DLL: cross-built with mingw-w64 into build-win64/, its export and import tables
# checked, and its tests run under wine through the real loader, by ctest with wine as the
# cross-compiling emulator. Installs nothing (scripts/packages/windows.txt lists what it needs).
set -euo pipefail
cd "$(dirname "$0")/../.."
started="$(date +%s)"
jobs="$(nproc)"

cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_WINE_TESTS=ON -DVELTRIX_DEVELOPER=ON
cmake --build build-win64 -j"$jobs"
status=0
ctest --test-dir build-win64 --output-on-failure -j"$jobs" || status=$?
echo "windows suite: $(($(date +%s) - started)) s wall time, build included"
exit "$status"
