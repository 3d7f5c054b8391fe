#!/usr/bin/env bash
# The wine prefix of one test run. `init WINE` makes it afresh (WINEPREFIX names it); `stop WINE`
# ends its wineserver. Initialising costs several seconds, so the run does it once and its cases
# share the prefix.
#
# The server and wine's own background processes (services.exe and the rest) are started here,
# detached from our output. Started by a case instead, they would inherit that case's stderr and
# ctest would wait for them to shut down, some 2.5 s after every case.
set -euo pipefail
action="$1"
wine="$2"
: "${WINEPREFIX:?}" "${WINESERVER:?}"
case "$action" in
  init)
    # Headless: wine's desktop process must not reach for a display that CI may name but lack.
    unset DISPLAY WAYLAND_DISPLAY
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # Ends by itself 30 s after the last case, should the run be cut short before `stop`.
    "$WINESERVER" --persistent=30 </dev/null >/dev/null 2>&1
    log="$WINEPREFIX/wineboot.log"
    if ! "$wine" wineboot --init </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      exit 1
    fi
    [[ -d "$WINEPREFIX/drive_c/windows/system32" ]] || {
      echo "wineboot left no system32 in $WINEPREFIX" >&2
      exit 1
    }
    ;;
  stop)
    "$WINESERVER" --kill 2>/dev/null || true
    ;;
  *)
    echo "usage: wine_prefix.sh init|stop WINE" >&2
    exit 2
    ;;
esac
