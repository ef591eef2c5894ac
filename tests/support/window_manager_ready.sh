#!/usr/bin/env bash
# Waits until the window manager on $DISPLAY is ready for a client: it has claimed the screen
# (_NET_SUPPORTING_WM_CHECK) and published the work area of the first desktop (_NET_WORKAREA), which
# openbox does a while after the claim. A client that starts before the work area is there places
# its windows on the whole screen, and a case that reads the work area too early reads nothing.
# Prints the work area as "X Y WIDTH HEIGHT"; ends 1 with the reason on stderr when the window
# manager ends or is not ready within the limit. Each read here is a client of the display that comes
# and goes: start the display with -noreset, or the server resets once such a read is its last client
# and refuses the window manager that connects meanwhile.
#   window_manager_ready.sh WM_PID [SECONDS]
set -u
wm=$1
limit=${2:-60}
deadline=$((SECONDS + limit))
claimed=false
while ((SECONDS < deadline)); do
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "the window manager (pid $wm) ended before it was ready" >&2
    exit 1
  fi
  if ! $claimed; then
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && claimed=true
  fi
  if $claimed; then
    # "_NET_WORKAREA(CARDINAL) = 0, 28, 1366, 704, ..." once published.
    read -r x y w h < <(xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/^_NET_WORKAREA(CARDINAL) = //p' |
      tr -d ',' | cut -d' ' -f1-4)
    if [[ ${w:-} =~ ^[0-9]+$ && ${h:-} =~ ^[0-9]+$ ]] && ((w > 0 && h > 0)); then
      echo "$x $y $w $h"
      exit 0
    fi
  fi
  sleep 0.1
done
if $claimed; then
  echo "the window manager claimed the screen but published no work area within $limit s" >&2
else
  echo "the window manager did not claim the screen within $limit s" >&2
fi
exit 1
