#!/usr/bin/env bash
# One desktop session for every GTK case of the shell contract: a virtual display, a session bus
# (the accessibility bus starts on it when the driver first asks), and openbox as the window
# manager, so that fullscreen, maximize and the close button are the real ones. Then the driver.
#   run_contract_gtk.sh DRIVER CONTRACT_APP OUT_DIR [CASE...]
set -u
driver=$1 app=$2 out=$3
shift 3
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
  openbox --sm-disable >"$0/openbox.log" 2>&1 &
  wm=$!
  for _ in $(seq 1 50); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
  "$@"
  status=$?
  kill $wm 2>/dev/null
  exit $status
' "$out" "$driver" "$app" "$out" "$@" | tee "$out/log.txt"
status=${PIPESTATUS[0]}
echo "# contract_gtk took $(( ($(date +%s%N) - start) / 1000000 )) ms"
exit "$status"
