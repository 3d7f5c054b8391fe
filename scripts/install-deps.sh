#!/usr/bin/env bash
# Installs the Debian packages that are missing from the lists named on the command line
# (scripts/packages/NAME.txt), or from every list when none is named. As root it runs apt-get;
# otherwise it prints the exact command to run and fails. Nothing is asked of a user who has
# everything.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

lists=()
if [[ $# -eq 0 ]]; then
  lists=("$here"/packages/*.txt)
else
  for name in "$@"; do
    if [[ ! -f "$here/packages/$name.txt" ]]; then
      echo "install-deps.sh: no package list $here/packages/$name.txt" >&2
      exit 2
    fi
    lists+=("$here/packages/$name.txt")
  done
fi

wanted=()
for list in "${lists[@]}"; do
  while read -r line; do
    line="${line%%#*}"
    for pkg in $line; do wanted+=("$pkg"); done
  done <"$list"
done

missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ "$(id -u)" -ne 0 ]]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
