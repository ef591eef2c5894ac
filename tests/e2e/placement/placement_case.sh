#!/usr/bin/env bash
# One placement case on the display this runs on (see run_placement.sh): starts openbox and the
# client (the work area smaller than the screen, as under panels), waits until the main window has settled, and checks where it is.
#   placement_case.sh PROGRAM HOME CHECK
# CHECK is a list of words: wm-late (openbox answers the map request a second late; wm-late=S: S seconds late), on-screen, size=WxH, near=WxH, at=X,Y, maximized, fullscreen, round-trip,
# quiet-setup (while setup waits for the window manager, nothing of the page is handled),
# library (the checks that follow it are of the map library window, opened from the menu).
set -u
program=$1
home=$2
read -r -a checks <<<"$3"
failed=0
fail() { echo "fail: $*"; failed=1; }

. "$(dirname "$0")/../../support/openbox_client.sh"
start_openbox --config-file "$(dirname "$0")/openbox-panel.xml"

# The work area: the screen without the panels' margins, once openbox has published it (the client
# starts only then, or it would place its window on the whole screen).
if ! area=$("$(dirname "$0")/../../support/window_manager_ready.sh" "$wm" 2>&1); then
  echo "fail: $area; openbox said: $(tail -n 3 "$home/openbox.log" | tr '\n' ' ')"
  exit 1
fi
read -r area_x area_y area_w area_h <<<"$area"
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[[ ${screen_w:-} =~ ^[0-9]+$ && ${screen_h:-} =~ ^[0-9]+$ ]] || { echo "fail: the screen's size was not read"; exit 1; }

late=0 late_by=1
[[ " ${checks[*]} " == *" wm-late "* ]] && late=1
for check in "${checks[@]}"; do [[ $check == wm-late=* ]] && late=1 late_by=${check#wm-late=}; done
# A busy window manager: it takes the new window's map request only after a while.
((late)) && kill -STOP "$wm"
"$program" >"$home/client.log" 2>&1 &
client=$!

window=
find_window() { window=$(xdotool search --onlyvisible --pid "$client" --name '^Tolvenmark$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
if ((late)); then
  # The X window exists well before the client shows it; it asks for the map once it has recorded the
  # window's creation.
  created() { grep -q '"event":"window-created"' "$home/data/com.tolvenmark.desktop/logs/startup.jsonl" 2>/dev/null; }
  wait_for 600 created || echo "fail: the main window was not created"
  sleep "$late_by"
  kill -CONT "$wm"
fi
wait_for 600 find_window || { echo "fail: the main window did not appear"; exit 1; }

# The window's client rectangle and frame as the X server has them: x y w h left right top bottom.
geometry() {
  local info extents
  info=$(xwininfo -id "$window" 2>/dev/null) || return 1
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ',')
  [ -n "$extents" ] || extents="0 0 0 0"
  awk -v e="$extents" '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print x, y, w, h, e}' <<<"$info"
}
wm_state() { xprop -id "$window" _NET_WM_STATE 2>/dev/null; }

# Settled: the same geometry on eight reads in a row, a tenth of a second apart.
settle() {
  local last= same=0 now
  for ((i = 0; i < 300; i++)); do
    now=$(geometry)
    if [ "$now" = "$last" ]; then
      same=$((same + 1))
      ((same >= 8)) && return 0
    else
      same=0
      last=$now
    fi
    sleep 0.1
  done
  return 1
}

# What the settled window breaks of the checks, one line each in `problems`; `seen` describes it.
problems=() seen=
problem() { problems+=("$*"); }
placement_problems() {
  problems=()
  local x y w h left right top bottom
  read -r x y w h left right top bottom < <(geometry)
  if ! [[ ${bottom:-} =~ ^[0-9]+$ && $x$y$w$h =~ ^[-0-9]+$ ]]; then
    seen="no geometry"
    problem "the window's geometry could not be read"
    return
  fi
  local ox=$((x - left)) oy=$((y - top)) ow=$((w + left + right)) oh=$((h + top + bottom))
  seen="window client ${w}x${h} at $x,$y; frame ${ow}x${oh} at $ox,$oy; work area ${area_w}x${area_h} at $area_x,$area_y; $(wm_state)"
  for check in "${checks[@]}"; do
    case $check in
      on-screen)
        # The frame's top edge and left edge are on the screen, and the window runs past the right or
        # bottom edge by no more than its frame (a window clamped to the screen by its client size).
        ((ox >= area_x && oy >= area_y)) || problem "the frame's corner $ox,$oy is outside the work area"
        ((ox + ow <= area_x + area_w + left + right)) ||
          problem "the window runs off the work area's right edge ($((ox + ow)) > $((area_x + area_w)))"
        ((oy + oh <= area_y + area_h + top + bottom)) ||
          problem "the window runs off the work area's bottom edge ($((oy + oh)) > $((area_y + area_h)))"
        ;;
      size=*)
        [ "${w}x${h}" = "${check#size=}" ] || problem "the client size is ${w}x${h}, not ${check#size=}"
        ;;
      near=*)
        # A window brought back onto the work area keeps its size, grown at most by its frame: the
        # frame's size is given as the client size.
        local want_w=${check#near=} want_h
        want_h=${want_w#*x} want_w=${want_w%x*}
        ((w >= want_w && w <= want_w + left + right && h >= want_h && h <= want_h + top + bottom)) ||
          problem "the client size is ${w}x${h}, not about ${want_w}x${want_h}"
        ;;
      at=*)
        [ "$ox,$oy" = "${check#at=}" ] || problem "the frame is at $ox,$oy, not ${check#at=}"
        ;;
      maximized)
        wm_state | grep -q _NET_WM_STATE_MAXIMIZED_HORZ || problem "the window is not maximized"
        ((ox == area_x && oy == area_y && ow == area_w && oh == area_h)) ||
          problem "the maximized frame ${ow}x${oh} at $ox,$oy does not fill the work area"
        ;;
      quiet-setup)
        # Setup waited for the window manager to map the window. The page loaded nothing meanwhile:
        # the main window's first event after its creation is the attachment of its event handlers,
        # and the start page's load that follows is seen by them.
        local log="$home/data/com.tolvenmark.desktop/logs/startup.jsonl" order
        first_navigation() { grep -q '"event":"navigation-started","details":{"navigationId":1,' "$log"; }
        wait_for 300 first_navigation || problem "the start page's navigation start was not recorded"
        order=$(sed -n 's/.*"window":"\([^"]*\)","event":"\([^"]*\)".*/\1 \2/p' "$log" | sed -n '/^main window-created$/,$p' | head -n 2 | tail -n 1)
        [ "$order" = "main webview-attached" ] || problem "after window-created came \"$order\", not the handlers' attachment"
        ;;
      fullscreen)
        wm_state | grep -q _NET_WM_STATE_FULLSCREEN || problem "the window is not fullscreen"
        ((x == 0 && y == 0 && w == screen_w && h == screen_h)) || problem "the fullscreen window ${w}x${h} at $x,$y does not fill the screen"
        ;;
    esac
  done
}

# Checks the window once it has settled. A window seen settled may still be on its way on a loaded
# machine (the window manager or the client held up between two steps): when the checks fail, they
# are taken again once it has settled anew, as long as it has moved since, for half a minute at most.
check_placement() {
  local deadline=$((SECONDS + 30)) before=
  while :; do
    if settle; then placement_problems; else seen="never settled" problems=("the window never settled"); fi
    ((${#problems[@]} == 0 || SECONDS >= deadline)) && break
    [ "$seen" = "$before" ] && break
    before=$seen
  done
  echo "$seen"
  local broken
  for broken in "${problems[@]}"; do fail "$broken"; done
}

is_fullscreen() { wm_state | grep -q _NET_WM_STATE_FULLSCREEN; }
not_fullscreen() { ! is_fullscreen; }
press_f11() {
  # Real key events go to the focused window; events sent to a window are ignored by GTK.
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  xdotool key F11
}

if [[ " ${checks[*]} " == *" round-trip "* ]]; then
  settle || fail "the window never settled"
  press_f11
  wait_for 100 is_fullscreen || fail "F11 did not make the window fullscreen"
  settle
  press_f11
  wait_for 100 not_fullscreen || fail "F11 did not leave fullscreen"
  checks+=(on-screen)
fi
if [[ " ${checks[*]} " == *" library "* ]]; then
  # The checks before "library" are of the main window; those after it, of the map library window.
  main_checks=() library_checks=() seen=0
  for check in "${checks[@]}"; do
    if [ "$check" = library ]; then seen=1; elif ((seen)); then library_checks+=("$check"); else main_checks+=("$check"); fi
  done
  checks=("${main_checks[@]}")
  check_placement
  # F10 opens the menu bar at its first menu; Right goes on to the trainer menu, whose fourth command
  # opens the map library window.
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  timeout 20 xdotool sleep 0.3 key --delay 300 F10 Right Down Down Down Down
  library_late=0
  [[ " ${library_checks[*]} " == *" wm-late "* ]] && library_late=1
  ((library_late)) && kill -STOP "$wm"
  timeout 20 xdotool key Return
  ((library_late)) && sleep 1 && kill -CONT "$wm"
  # xdotool's name patterns do not take the title's Chinese reliably: the library window is the client's
  # other visible window.
  main_window=$window
  find_library() {
    window=$(xdotool search --onlyvisible --pid "$client" --name . 2>/dev/null | grep -vx "$main_window" | head -n 1)
    [ -n "$window" ]
  }
  wait_for 300 find_library || { echo "fail: the map library window did not appear"; exit 1; }
  checks=("${library_checks[@]}")
fi
check_placement
((failed == 0)) && echo "the window sits as expected"
exit "$failed"
