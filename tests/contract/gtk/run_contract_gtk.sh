#!/usr/bin/env bash
# One desktop session for every GTK case of the shell contract: a virtual display, a session bus
# (the accessibility bus starts on it when the driver first asks), and openbox as the window
# manager, so that fullscreen, maximize and the close button are the real ones. Then the driver,
# which serves the fixture trainer site from SITE_DIR.
#   run_contract_gtk.sh DRIVER CONTRACT_APP SITE_DIR OUT_DIR [CASE...]
set -u
driver=$1 app=$2 site=$3 out=$4
shift 4
rm -rf "$out"
mkdir -p "$out/session"
chmod 700 "$out/session"
export XDG_RUNTIME_DIR="$out/session" GDK_BACKEND=x11 LANG=C.UTF-8 LC_ALL=C.UTF-8
# The accessibility bridge must load in the program: nothing may switch it off.
unset NO_AT_BRIDGE GTK_A11Y
# GTK and WebKit keep caches for the life of the process; their leaks are not ours to report.
export ASAN_OPTIONS=detect_leaks=0
start=$(date +%s%N)
# -noreset: an X server whose last client has gone resets, and refuses the next one meanwhile (the
# window manager, when a read of the display came and went first).
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- bash -c '
  out=$1 support=$2
  shift 2
  openbox --sm-disable >"$out/openbox.log" 2>&1 &
  wm=$!
  # The program places its windows on the work area: openbox must have published it first.
  if ! ready=$("$support/window_manager_ready.sh" "$wm" 2>&1); then
    echo "Bail out! openbox is not ready: $ready"
    cat "$out/openbox.log"
    exit 1
  fi
  "$@"
  status=$?
  kill $wm 2>/dev/null
  exit $status
' bash "$out" "$(cd "$(dirname "$0")/../../support" && pwd)" "$driver" "$app" "$site" "$out" "$@" | tee "$out/log.txt"
status=${PIPESTATUS[0]}
echo "# contract_gtk took $(( ($(date +%s%N) - start) / 1000000 )) ms"
exit "$status"
