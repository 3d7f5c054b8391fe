#!/usr/bin/env bash
# The release packages as scripts/package.sh makes them (into build-package/dist/): each one's
# file list exactly, LICENSE and NOTICE in all three, and the Linux library inside the tarball
# and the .deb needing no symbol version above glibc 2.17 and nothing of libstdc++.
set -euo pipefail
cd "$(dirname "$0")/../.."
started="$(date +%s)"
dist="build-package/dist"
rm -rf "$dist"
VELTRIX_CMAKE_ARGS=-DVELTRIX_DEVELOPER=ON scripts/package.sh "$dist" >/dev/null

version="$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
linux="veltrix-spatializer-$version-linux-x86_64"
windows="veltrix-spatializer-$version-windows-x64"
deb="veltrix-spatializer_${version}_amd64.deb"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# Files (no directories) relative to the installation prefix.
installed_files() {
  echo bin/veltrix-hrtf
  echo bin/veltrix-render
  for header in abi/*.h; do echo "include/veltrix-spatializer/$header"; done
  echo lib/veltrix-spatializer/libveltrix_spatializer.so
  for doc in CHANGELOG.md LICENSE NOTICE README.md docs/orbit.png; do
    echo "share/doc/veltrix-spatializer/$doc"
  done
}

same_list() {  # NAME EXPECTED ACTUAL
  if ! diff -u <(sort <<<"$2") <(sort <<<"$3") >"$work/diff"; then
    echo "packages suite: $1 does not hold the expected files:" >&2
    cat "$work/diff" >&2
    status=1
  fi
}

# The highest glibc version LIBRARY asks for must be 2.17 at most, and no libstdc++ version.
check_baseline() {  # NAME LIBRARY
  local versions highest
  versions="$(objdump -T "$2" | grep -o '(\(GLIBC\|GLIBCXX\|CXXABI\)_[^)]*)' | tr -d '()' | sort -uV)"
  highest="$(grep '^GLIBC_' <<<"$versions" | tail -n 1)"
  if grep -q '^\(GLIBCXX\|CXXABI\)_' <<<"$versions"; then
    echo "packages suite: $1 needs the C++ runtime: $(grep -v '^GLIBC_' <<<"$versions" | xargs)" >&2
    status=1
  elif [[ -z "$highest" ]] || [[ "$(printf '%s\n' "$highest" GLIBC_2.17 | sort -V | tail -n 1)" != GLIBC_2.17 ]]; then
    echo "packages suite: $1 needs ${highest:-no glibc version at all}, above GLIBC_2.17" >&2
    status=1
  else
    echo "   $1: highest glibc version $highest"
  fi
}

expected="$(installed_files)"
same_list "$linux.tar.gz" "$(sed "s|^|$linux/|" <<<"$expected")" \
  "$(tar tzf "$dist/$linux.tar.gz" | grep -v '/$')"
same_list "$deb" "$(sed 's|^|./usr/|' <<<"$expected")" \
  "$(dpkg-deb -c "$dist/$deb" | awk '$1 !~ /^d/ { print $6 }')"
same_list "$windows.zip" "$(printf '%s\n' "$windows/LICENSE" "$windows/NOTICE" \
  "$windows/veltrix_spatializer.dll")" "$(cmake -E tar tf "$dist/$windows.zip" | grep -v '/$')"

tar xzf "$dist/$linux.tar.gz" -C "$work"
check_baseline "$linux.tar.gz" "$work/$linux/lib/veltrix-spatializer/libveltrix_spatializer.so"
dpkg-deb -x "$dist/$deb" "$work/deb"
check_baseline "$deb" "$work/deb/usr/lib/veltrix-spatializer/libveltrix_spatializer.so"

echo "packages suite: $(($(date +%s) - started)) s wall time, both builds included"
exit "$status"
