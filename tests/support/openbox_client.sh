# What the scripts that run the client under openbox on their display share, sourced with $home set:
# start_openbox [OPENBOX_ARGUMENT...] starts openbox ($wm, its output in $home/openbox.log) and ends
# it and the client ($client, once the script has started it) when the script ends; wait_for polls
# a command.
client=
start_openbox() {
  openbox --sm-disable "$@" >"$home/openbox.log" 2>&1 &
  wm=$!
  trap finish EXIT
}
finish() {
  [ -n "$client" ] && kill "$client" 2>/dev/null && wait "$client" 2>/dev/null
  kill "$wm" 2>/dev/null
}

# Polls a command until it succeeds or the limit (in tenths of a second) passes.
wait_for() {
  local limit=$1
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
