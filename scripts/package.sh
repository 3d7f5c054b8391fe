#!/usr/bin/env bash
# Makes the release packages in OUTDIR (default dist/): from a release build of the Linux tree
# (build-package/), veltrix-spatializer-<version>-linux-x86_64.tar.gz and the .deb; from the
# Windows cross build (build-package-win64/), veltrix-spatializer-<version>-windows-x64.zip.
# Installs nothing: scripts/packages/{core,binaural,tool,windows}.txt list what it needs.
# VELTRIX_CMAKE_ARGS adds configure options to both builds (the suite turns warnings into errors).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-dist}"
jobs="${JOBS:-$(nproc)}"  # JOBS limits the build's parallel jobs
mkdir -p "$out"
out="$(cd "$out" && pwd)"

build_and_pack() {
  local tree="$1"
  shift
  echo "-- $tree"
  local log="$tree/package.log"
  mkdir -p "$tree"
  if ! { cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DVELTRIX_TESTS=OFF \
    -DVELTRIX_BENCH=OFF ${VELTRIX_CMAKE_ARGS:-} "$@" && cmake --build "$tree" -j"$jobs" &&
    (cd "$tree" && cpack -B "$out"); } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "package.sh: building or packing $tree failed; its output is in $log" >&2
    exit 1
  fi
}

build_and_pack build-package -DVELTRIX_TOOLS=ON
build_and_pack build-package-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
rm -rf "$out/_CPack_Packages"
echo "Packages in $out:"
ls -1 "$out"/*.tar.gz "$out"/*.deb "$out"/*.zip
