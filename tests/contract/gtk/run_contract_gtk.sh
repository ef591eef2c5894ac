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
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  out=$1
  shift
  openbox --sm-disable >"$out/openbox.log" 2>&1 &
  wm=$!
  # The window manager is up once it has claimed the screen; give it 30 s on a loaded machine.
  up=false
  for _ in $(seq 1 300); do
    if wmctrl -m >/dev/null 2>&1; then up=true; break; fi
    kill -0 $wm 2>/dev/null || break
    sleep 0.1
  done
  if ! $up; then
    echo "Bail out! openbox did not start"
    cat "$out/openbox.log"
    exit 1
  fi
  "$@"
  status=$?
  kill $wm 2>/dev/null
  exit $status
' bash "$out" "$driver" "$app" "$site" "$out" "$@" | tee "$out/log.txt"
status=${PIPESTATUS[0]}
echo "# contract_gtk took $(( ($(date +%s%N) - start) / 1000000 )) ms"
exit "$status"
