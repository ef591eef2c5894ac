#!/usr/bin/env bash
# Runs the GTK shell's end-to-end program under Xvfb and openbox with its own per-user directories, then a second
# launch of it, and checks what the first instance left behind.
#   run_e2e.sh PROGRAM OUT_DIR
set -u
program=$1
out=$2
rm -rf "$out"
mkdir -p "$out/xdg/runtime" "$out/xdg/config" "$out/xdg/data" "$out/xdg/cache"
chmod 700 "$out/xdg/runtime"
export XDG_RUNTIME_DIR="$out/xdg/runtime" XDG_CONFIG_HOME="$out/xdg/config" XDG_DATA_HOME="$out/xdg/data"
export XDG_CACHE_HOME="$out/xdg/cache" GDK_BACKEND=x11 NO_AT_BRIDGE=1
# GTK and WebKit keep caches for the life of the process; their leaks are not ours to report.
export ASAN_OPTIONS=detect_leaks=0

# -noreset: an X server whose last client has gone resets, and refuses the next one meanwhile (the
# window manager, when a read of the display came and went first).
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash -c '
  program=$1 out=$2 support=$3
  # A window manager makes fullscreen, maximize and focus real: it confirms them, or not, in its time.
  openbox --sm-disable >"$out/openbox.log" 2>&1 &
  wm=$!
  if ! ready=$("$support/window_manager_ready.sh" "$wm" 2>&1); then
    echo "not ok - openbox is ready: $ready"
    exit 1
  fi
  "$program" run "$out" &
  primary=$!
  for _ in $(seq 1 1200); do
    [ -f "$out/ready" ] && break
    kill -0 "$primary" 2>/dev/null || break
    sleep 0.1
  done
  [ -f "$out/ready" ] || echo "not ok - the first instance finished its checks and waits for a second launch"
  if "$program" second "$out" --second arg; then
    echo "ok - the second launch ends with code 0"
  else
    echo "not ok - the second launch ends with code 0"
    kill "$primary" 2>/dev/null
  fi
  wait "$primary"
  code=$?
  kill "$wm" 2>/dev/null
  exit "$code"
' bash "$program" "$out" "$(cd "$(dirname "$0")/../../support" && pwd)" | tee "$out/log.txt"
status=${PIPESTATUS[0]}

state="$out/xdg/config/com.tolvenmark.e2e/.window-state.json"
if [ -f "$state" ] && grep -q '"main"' "$state" && ! grep -q '"library"' "$state"; then
  echo "ok - the window state is stored for main and not for library"
else
  echo "not ok - the window state is stored for main and not for library"
  status=1
fi
if grep -q '^not ok' "$out/log.txt" || ! grep -q '^ok - a second launch reaches' "$out/log.txt"; then
  status=1
fi
exit "$status"
