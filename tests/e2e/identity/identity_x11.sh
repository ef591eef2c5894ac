#!/usr/bin/env bash
# Docks and task switchers on X match a window to its launcher by WM_CLASS. The real client under
# openbox: its main window, the map library window and the recovery notice, both opened from the
# menu, and every other window of the process name the application of the desktop entry, as instance
# and as class. Run on a display of its own (xvfb-run -s "-noreset").
#   identity_x11.sh PROGRAM HOME APPLICATION_ID
set -u
program=$1
home=$2
id=$3
rm -rf "$home"
mkdir -p "$home/run" "$home/config" "$home/data" "$home/cache"
chmod 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
export XDG_CACHE_HOME="$home/cache" GDK_BACKEND=x11 NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0

. "$(dirname "$0")/../../support/openbox_client.sh"
start_openbox
if ! ready=$("$(dirname "$0")/../../support/window_manager_ready.sh" "$wm" 2>&1); then
  echo "not ok - openbox is ready: $ready"
  exit 1
fi

"$program" >"$home/client.log" 2>&1 &
client=$!
visible() { xdotool search --onlyvisible --pid "$client" --name . 2>/dev/null | sort; }
main=
find_main() {
  main=$(xdotool search --onlyvisible --pid "$client" --name '^Tolvenmark$' 2>/dev/null | head -n 1)
  [ -n "$main" ]
}
wait_for 600 find_main || { echo "not ok - the main window appeared"; exit 1; }

# One window more than `before` shows, once it has come up: its id in `window`.
window=
find_new() {
  window=$(comm -13 <(printf '%s\n' "$before") <(visible) | head -n 1)
  [ -n "$window" ]
}
# Opens a menu item from the main window's menu bar: F10 opens the first menu, Right goes on to
# the next, Down steps to an item. The window it opens: in `window`.
open_from_menu() {
  before=$(visible)
  xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus --sync "$main"
  has_focus() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$main" ]; }
  wait_for 100 has_focus || echo "# the main window did not take the focus"
  timeout 20 xdotool key --delay 200 F10 "$@" Return
  wait_for 300 find_new
}

status=0
class_of() { xprop -id "$1" WM_CLASS 2>/dev/null; }
expected="WM_CLASS(STRING) = \"$id\", \"$id\""
check() {
  local seen
  seen=$(class_of "$2")
  if [ "$seen" = "$expected" ]; then
    echo "ok - $1 (\"$(xdotool getwindowname "$2" 2>/dev/null)\"): $seen"
  else
    echo "not ok - $1: ${seen:-no WM_CLASS}, not $expected"
    status=1
  fi
}

check "the main window" "$main"
# The trainer menu's fourth item opens the map library window.
if open_from_menu Right Down Down Down Down; then
  check "the map library window" "$window"
else
  echo "not ok - the map library window appeared"
  status=1
fi
# The first menu's first item opens the recovery notice.
if open_from_menu Down; then
  check "the recovery notice" "$window"
else
  echo "not ok - the recovery notice appeared"
  status=1
fi
# Every other window of the process that names a class (its menus, the toolkit's own windows).
for other in $(xdotool search --pid "$client" 2>/dev/null); do
  seen=$(class_of "$other")
  case $seen in
    *"not found"* | "") ;;
    "$expected") ;;
    *) echo "not ok - window $other: $seen, not $expected"; status=1 ;;
  esac
done
exit "$status"
