#!/usr/bin/env bash
# Runs a command as a client of weston's headless Wayland compositor, with a socket in a private
# runtime directory and no X display, so that GTK takes the Wayland session. When weston cannot start
# at all the command is not run: the output says so and the exit code 77 marks the test skipped.
#   with_weston.sh RUN_DIR COMMAND [ARGUMENT...]
# WESTON_LOG_SCOPES, when set, names the scopes weston writes to RUN_DIR/weston.log ("log,proto":
# its messages and every request of its clients).
set -u
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir/runtime" "$dir/config" "$dir/data" "$dir/cache"
chmod 700 "$dir/runtime"
if ! command -v weston >/dev/null 2>&1; then
  echo "skipped: weston cannot start: it is not installed (scripts/setup installs it)"
  exit 77
fi
XDG_RUNTIME_DIR="$dir/runtime" weston --backend=headless-backend.so --socket=wayland-tolvenmark \
  --width=1366 --height=768 --idle-time=0 ${WESTON_LOG_SCOPES:+--logger-scopes="$WESTON_LOG_SCOPES"} \
  >"$dir/weston.log" 2>&1 &
weston=$!
trap 'kill "$weston" 2>/dev/null; wait "$weston" 2>/dev/null' EXIT
for _ in $(seq 1 200); do
  [ -S "$dir/runtime/wayland-tolvenmark" ] && break
  kill -0 "$weston" 2>/dev/null || break
  sleep 0.05
done
if [ ! -S "$dir/runtime/wayland-tolvenmark" ] || ! kill -0 "$weston" 2>/dev/null; then
  echo "skipped: weston cannot start: $(tail -n 3 "$dir/weston.log" | tr '\n' ' ')"
  exit 77
fi
# An absolute WAYLAND_DISPLAY names the socket wherever the client's own runtime directory is.
unset DISPLAY
export WAYLAND_DISPLAY="$dir/runtime/wayland-tolvenmark" GDK_BACKEND=wayland XDG_RUNTIME_DIR="$dir/runtime"
export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" HOME="$dir"
export NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0
"$@"
