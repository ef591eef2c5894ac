#!/usr/bin/env bash
# Under Wayland a desktop matches a window to its launcher by the toplevel's app id. What the client
# asked for is read from the compositor's own record of the requests it received (weston's protocol
# scope in its log): the client whose toplevel took the main window's title names the application of
# the desktop entry in every app id it sets. Run by with_weston.sh with the scopes "log,proto".
#   identity_wayland.sh WESTON_LOG PROGRAM APPLICATION_ID
set -u
log=$1
program=$2
id=$3
[ -f "$log" ] || { echo "not ok - weston's log is at $log"; exit 1; }
"$program" >"${log%/*}/client.log" 2>&1 &
client=$!
trap 'kill "$client" 2>/dev/null; wait "$client" 2>/dev/null' EXIT

# A request of a toplevel, as weston writes it: '[time][proto] client 0x55d0c1e0 rq xdg_toplevel@31.'
# and the request with its arguments ('set_title("Tolvenmark")').
request='.*\[proto\] client \([0-9a-fx]*\) rq [a-z0-9_]*toplevel[a-z0-9_]*@[0-9]*\.'
connection=
titled() {
  connection=$(sed -n "s/${request}set_title(\"Tolvenmark\")\$/\1/p" "$log" | head -n 1)
  [ -n "$connection" ]
}
for _ in $(seq 1 600); do
  titled && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$connection" ]; then
  echo "not ok - the main window's toplevel was titled; the client said:" \
    "$(tail -n 3 "${log%/*}/client.log" | tr '\n' ' ')"
  exit 1
fi

app_ids=$(sed -n "s/${request}set_app_id(\"\(.*\)\")\$/\1 \2/p" "$log" | sed -n "s/^$connection //p")
if [ -z "$app_ids" ]; then
  echo "not ok - the client set no app id"
  exit 1
fi
status=0
while read -r app_id; do
  if [ "$app_id" = "$id" ]; then
    echo "ok - a toplevel's app id: $app_id"
  else
    echo "not ok - a toplevel's app id: $app_id, not $id"
    status=1
  fi
done <<<"$app_ids"
exit "$status"
