#!/usr/bin/env bash
# The map library window opened beside the main window, on screens of several sizes under Xvfb and
# openbox (with panels, so that the work area is smaller than the screen): placement_probe's
# "library" mode, once per screen.
#   run_library_probe.sh PROBE OUT_DIR
set -u
probe=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
export ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1 GDK_BACKEND=x11
status=0
# Each display keeps running between its clients (-noreset), as in run_placement.sh.
# A screen the window fits on, and one lower than the window with its frame.
for screen in 1600x1000 1024x600; do
  home="$out/$screen"
  mkdir -p "$home/run" "$home/config" "$home/data" "$home/cache"
  chmod 700 "$home/run"
  HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" xvfb-run -a -s "-screen 0 ${screen}x24 -noreset" bash -c '
      openbox --sm-disable --config-file "$1/openbox-stray-placement.xml" >"$3/openbox.log" 2>&1 &
      wm=$!
      # The probe reads the work area as the shell has it: openbox must have published it first.
      if ! ready=$("$1/../../support/window_manager_ready.sh" "$wm" 2>&1); then
        echo "not ok - openbox is ready: $ready"
        exit 1
      fi
      timeout 120 "$2" library "$3"
      code=$?
      kill "$wm" 2>/dev/null
      exit "$code"
    ' bash "$here" "$probe" "$home" >"$home/log.txt" 2>&1 || status=1
  sed "s/^/[$screen] /" "$home/log.txt" | grep -E '^\[[^]]*\] (not )?ok'
done
exit "$status"
