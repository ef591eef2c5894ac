#!/usr/bin/env bash
# Where the real client's main window comes up under Xvfb and openbox, read from the X server as the
# user would see it (xwininfo, xprop): on first starts on screens of several sizes, from a saved
# placement that lies off the screen or on a monitor that is gone, maximized, fullscreen, after a
# fullscreen round trip with F11, and the map library window opened from the menu. Each case runs on its own display with its own per-user directories.
#   run_placement.sh PROGRAM OUT_DIR [CASE...]
set -u
program=$1
out=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
# Each display keeps running between its clients (-noreset): an X server whose last client has gone
# resets, and refuses the next one meanwhile (openbox, when a read of the display came and went first).
# GTK and WebKit keep caches for the life of the process; their leaks are not ours to report.
export ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1 GDK_BACKEND=x11

# name | screen | saved placement of main in the window-state file, or - | what is checked
cases=(
  "first-1366x768|1366x768|-|on-screen"
  "first-1280x800|1280x800|-|on-screen"
  "first-1920x1080|1920x1080|-|on-screen size=1280x800"
  "first-1600x1000|1600x1000|-|on-screen size=1280x800"
  "first-late-1920x1080|1920x1080|-|wm-late=1.8 on-screen size=1280x800 quiet-setup"
  "first-late-1600x1000|1600x1000|-|wm-late on-screen size=1280x800"
  'maximized-late|1366x768|{"main":{"width":1000,"height":680,"x":-2600,"y":90,"maximized":true,"fullscreen":false}}|wm-late maximized'
  'fullscreen-late|1280x800|{"main":{"width":1000,"height":660,"x":140,"y":70,"maximized":false,"fullscreen":true}}|wm-late fullscreen'
  'off-screen|1280x800|{"main":{"width":1000,"height":700,"x":-2600,"y":-1900,"maximized":false,"fullscreen":false}}|on-screen near=1000x700'
  'monitor-gone|1280x800|{"main":{"width":1000,"height":660,"x":1700,"y":120,"maximized":false,"fullscreen":false}}|on-screen near=1000x660'
  'kept|1600x1000|{"main":{"width":1000,"height":700,"x":180,"y":90,"maximized":false,"fullscreen":false}}|on-screen size=1000x700 at=180,90'
  'maximized|1366x768|{"main":{"width":1000,"height":680,"x":-2600,"y":90,"maximized":true,"fullscreen":false}}|maximized'
  'fullscreen|1280x800|{"main":{"width":1000,"height":660,"x":140,"y":70,"maximized":false,"fullscreen":true}}|fullscreen'
  "library-1600x1000|1600x1000|-|on-screen library on-screen"
  "library-1366x768|1366x768|-|on-screen library on-screen"
  "library-1280x800|1280x800|-|on-screen library on-screen"
  "library-late-1600x1000|1600x1000|-|on-screen library wm-late on-screen"
  'library-over-maximized|1600x1000|{"main":{"width":1000,"height":700,"x":180,"y":90,"maximized":true,"fullscreen":false}}|maximized library on-screen'
  'library-beside-main|1600x1000|{"main":{"width":1000,"height":700,"x":180,"y":90,"maximized":false,"fullscreen":false}}|on-screen library on-screen'
  'fullscreen-round-trip|1600x1000|{"main":{"width":1000,"height":700,"x":180,"y":90,"maximized":false,"fullscreen":false}}|round-trip size=1000x700 at=180,90'
)

status=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name screen saved check <<<"$entry"
  if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
  home="$out/$name"
  mkdir -p "$home/run" "$home/config/com.tolvenmark.desktop" "$home/data" "$home/cache"
  chmod 700 "$home/run"
  [ "$saved" = - ] || printf '%s' "$saved" >"$home/config/com.tolvenmark.desktop/.window-state.json"
  if HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" xvfb-run -a -s "-screen 0 ${screen}x24 -noreset" \
    "$here/placement_case.sh" "$program" "$home" "$check" >"$home/log.txt" 2>&1; then
    echo "ok - $name: $(tail -n 1 "$home/log.txt")"
  else
    echo "not ok - $name: $(grep '^fail' "$home/log.txt" | head -n 3 | tr '\n' ' ')"
    status=1
  fi
done
exit "$status"
