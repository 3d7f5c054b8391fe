#!/usr/bin/env bash
# The shipped Linux library on the oldest system we test: a Debian 11 root (glibc 2.31), made
# with debootstrap from the mirror this machine's apt sources name, in which a host that only
# dlopens the library (Python's ctypes, scripts/test.d/debian11_host.py) renders a source at the
# right and one at the left and checks that the nearer ear is the louder. The root is kept in
# /var/cache/veltrix-spatializer/ (or $VELTRIX_DEBIAN11_ROOT) between runs and made again when
# missing or incomplete. Needs root, for debootstrap and chroot.
set -euo pipefail
cd "$(dirname "$0")/../.."
started="$(date +%s)"
root="${VELTRIX_DEBIAN11_ROOT:-/var/cache/veltrix-spatializer/debian11-minbase}"
suite=bullseye
glibc=2.31

if [[ "$(id -u)" -ne 0 ]]; then
  echo "debian11 suite: needs root (debootstrap and chroot)" >&2
  exit 1
fi

# The Debian mirror of this machine's own release in its apt sources (one-line and deb822).
debian_mirror() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -e 's/\[[^]]*\]//' | awk '$1 == "deb" { print $2, $3 }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'BEGIN { RS = ""; FS = "\n" }
           { uris = ""; suites = "";
             for (i = 1; i <= NF; ++i) {
               if ($i ~ /^URIs:/) uris = substr($i, 6);
               if ($i ~ /^Suites:/) suites = substr($i, 8) }
             n = split(uris, u, " "); m = split(suites, s, " ");
             for (a = 1; a <= n; ++a) for (b = 1; b <= m; ++b) print u[a], s[b] }'
  } | awk -v want="$codename" '$2 == want && $1 !~ /security/ { print $1; exit }'
}

if [[ ! -e "$root/.veltrix-root-complete" ]]; then
  mirror="$(debian_mirror)"
  if [[ -z "$mirror" ]]; then
    echo "debian11 suite: no Debian mirror for this release found in /etc/apt/sources*" >&2
    exit 1
  fi
  if ! command -v debootstrap >/dev/null; then
    echo "debian11 suite: debootstrap is missing (scripts/packages/release.txt)" >&2
    exit 1
  fi
  echo "-- making the Debian 11 root in $root from $mirror (once; about a minute)"
  rm -rf "$root.partial"
  mkdir -p "$(dirname "$root")"
  if ! debootstrap --variant=minbase --include=python3 "$suite" "$root.partial" "$mirror" \
    >"$root.partial.log" 2>&1; then
    tail -n 20 "$root.partial.log" >&2
    echo "debian11 suite: debootstrap failed; its log is $root.partial.log" >&2
    exit 1
  fi
  rm -rf "$root"
  touch "$root.partial/.veltrix-root-complete"
  mv "$root.partial" "$root"
  rm -f "$root.partial.log"
fi

# The library as ./test.sh builds it.
if [[ ! -e build/CMakeCache.txt ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_DEVELOPER=ON >/dev/null
fi
cmake --build build -j"$(nproc)" --target veltrix_spatializer >/dev/null

work="$(mktemp -d "$root/tmp/veltrix.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp build/libveltrix_spatializer.so scripts/test.d/debian11_host.py "$work/"
inside="/tmp/${work##*/}"
status=0
chroot "$root" /usr/bin/python3 "$inside/debian11_host.py" \
  "$inside/libveltrix_spatializer.so" "$glibc" || status=$?
echo "debian11 suite: $(($(date +%s) - started)) s wall time"
exit "$status"
