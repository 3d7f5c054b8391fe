#!/usr/bin/env bash
# Checks the PE tables: the plug-in exports exactly VantorGetAudioEffectDefinitions under its
# plain name and imports only KERNEL32 and the Windows C runtime; the recording double exports
# its factory by ordinal 1 with no name; the other double has no ordinal 1.
# Usage: check_dll_tables.sh OBJDUMP PLUGIN_DLL RECORDING_DOUBLE NO_FACTORY_DOUBLE
set -euo pipefail
objdump="$1"
plugin="$2"
recording="$3"
no_factory="$4"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# "ordinal name" lines of the export table; ordinals without a name appear as "ordinal -".
exports() {
  "$objdump" -p "$1" | awk '
    /^Export Address Table -- Ordinal Base/ { base = $NF; in_eat = 1; next }
    in_eat && /^\t\[/ { gsub(/[][]/, " "); ord = $3 + 0; if (!(ord in names)) names[ord] = "-"; seen[ord] = 1; next }
    in_eat && /^$/ { in_eat = 0 }
    /^\[Ordinal\/Name Pointer\] Table/ { in_names = 1; next }
    in_names && /^\t\[/ { gsub(/[][]/, " "); named[$1 + base] = $2; next }
    in_names && /^$/ { in_names = 0 }
    END { for (o in seen) print o, ((o in named) ? named[o] : "-") }' | sort -n
}
imports() { "$objdump" -p "$1" | awk '/^\tDLL Name: / { print $3 }' | sort -u; }

plugin_exports="$(exports "$plugin")"
echo "exports of ${plugin##*/}:"; echo "$plugin_exports" | sed 's/^/  /'
[[ "$plugin_exports" == "1 VantorGetAudioEffectDefinitions" ]] ||
  fail "the plug-in must export exactly VantorGetAudioEffectDefinitions"

plugin_imports="$(imports "$plugin")"
echo "imports of ${plugin##*/}:"; echo "$plugin_imports" | sed 's/^/  /'
[[ -n "$plugin_imports" ]] || fail "no import table read"
while read -r dll; do
  [[ -z "$dll" ]] && continue
  shopt -s nocasematch
  case "$dll" in
    kernel32.dll | msvcrt.dll | api-ms-win-crt-*.dll) ;;
    *) fail "the plug-in imports $dll" ;;
  esac
  shopt -u nocasematch
done <<<"$plugin_imports"
grep -qi '^hrtfapo\.dll$' <<<"$plugin_imports" && fail "the plug-in imports HrtfApo.dll statically"

recording_exports="$(exports "$recording")"
grep -qx '1 -' <<<"$recording_exports" || fail "the recording double lacks ordinal 1 without a name: $recording_exports"
no_factory_exports="$(exports "$no_factory")"
grep -q '^1 ' <<<"$no_factory_exports" && fail "the no-factory double has an ordinal 1"

if [[ "$failures" -ne 0 ]]; then exit 1; fi
echo "PE tables as expected"
