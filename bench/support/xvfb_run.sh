#!/usr/bin/env bash
# Runs a desktop benchmark under Xvfb with per-user directories in a temporary directory (the
# start-up and memory benchmarks give each side its own below that).
#   bench/support/xvfb_run.sh PROGRAM [ARGUMENTS...]
set -eu
dirs=$(mktemp -d)
trap 'rm -rf "$dirs"' EXIT
mkdir -p "$dirs/runtime" && chmod 700 "$dirs/runtime"
export XDG_RUNTIME_DIR="$dirs/runtime" XDG_CONFIG_HOME="$dirs/config" XDG_DATA_HOME="$dirs/data"
export XDG_CACHE_HOME="$dirs/cache" GDK_BACKEND=x11 NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0
# Programs outside the installation layout are pointed at the bench build's web-process extension,
# through which raw answers reach the page.
export TOLVENMARK_WEB_PROCESS_DIR="${TOLVENMARK_WEB_PROCESS_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/bench/lib/tolvenmark/web-process}"
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$@"
