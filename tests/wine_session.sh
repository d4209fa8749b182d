#!/bin/sh
# The Wine session of a test run: "start PREFIX" makes the prefix once and
# keeps its wineserver up between the runs of the suite; "stop PREFIX" ends
# the server and every program still running in the prefix.
set -eu
prefix="$2"
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
case "$1" in
  start)
    if ! command -v wine >/dev/null 2>&1; then
      echo "wine is not installed (Debian packages wine and wine64): run make deps" >&2
      exit 2
    fi
    mkdir -p "$prefix"
    if [ ! -f "$prefix/system.reg" ]; then
      wine wineboot -i </dev/null >"$prefix.log" 2>&1
    fi
    wineserver -p
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
