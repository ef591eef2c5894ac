#!/bin/sh
# The installer of releases up to 0.0.3, which replaced an installation file by file in place; kept
# so that the tests can make an installation of that layout and see the current installer take it over.
# @CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ for Linux: a self-extracting installer for one user,
# which needs no root and asks nothing.
#
#   sh @CPACK_PACKAGE_FILE_NAME@.sh [--prefix=DIR]
#       installs into DIR (~/.local by default), replacing an installation that is there
#   ... --update --client-pid=PID [--failure-file=FILE] [--args ARG...]
#       as the client's updater starts it: waits for the client PID to end, replaces that client's
#       installation and starts the new client with ARG...; when the installation cannot be
#       replaced, puts the old one back, writes the reason to FILE and starts the old client
set -eu

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}

prefix="${HOME:?HOME is not set}/.local"
update=false
client=
failure_file=
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix=*) prefix="${1#--prefix=}" ;;
    --update) update=true ;;
    --client-pid=*) client="${1#--client-pid=}" ;;
    --failure-file=*) failure_file="${1#--failure-file=}" ;;
    --args) shift; break ;;
    --version) echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@"; exit 0 ;;
    --help) usage; exit 0 ;;
    --skip-license | --exclude-subdir) ;;  # the options of CPack's own installer: nothing to ask here
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
# What is left are the client's arguments (after --args).

case "$client" in
  '' | *[!0-9]*)
    if $update; then echo "--update needs the client's process id (--client-pid=PID)" >&2; exit 2; fi ;;
esac
case "$prefix" in
  /*) ;;
  *) prefix="$(pwd)/$prefix" ;;
esac

resources="share/tolvenmark"
# The files of the installation outside its resource directory, one a line, so that the next
# release can remove those it no longer ships.
file_list="$resources/installed-files"
desktop="share/applications/com.tolvenmark.desktop.desktop"

# --- Values of the desktop entry -----------------------------------------------------------------
# The prefix is written into the entry as data: no value is ever part of an edit script.

# A value of the string type: backslash and tab as their escapes.
entry_string() {
  printf '%s' "$1" | sed 's/\\/\\\\/g; s/	/\\t/g'
}

# One argument of Exec: in double quotes, with ", `, $ and \ escaped by a backslash and % doubled
# (a single % starts a field code); the result is then written as a string value.
exec_argument() {
  entry_string "\"$(printf '%s' "$1" | sed 's/[\\"`$]/\\&/g; s/%/%%/g')\""
}

# Copies the entry from $1 to $2 with Exec and TryExec naming the client at $3.
write_desktop_entry() {
  exec_value=$(exec_argument "$3")
  try_value=$(entry_string "$3")
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      Exec=*) printf 'Exec=%s\n' "$exec_value" ;;
      TryExec=*) printf 'TryExec=%s\n' "$try_value" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"$1" >"$2"
}

# --- Replacement with a way back -------------------------------------------------------------------
# Every change to the installation is a rename between it and the stage beside it, written to the
# journal before it is made, so that any failure or interruption can undo what was done.

stage=
journal=
committed=false
client_ended=false
reason=

exists() { [ -e "$1" ] || [ -L "$1" ]; }

# Creates the missing directories of $1 (relative to the prefix), each one journalled.
make_dirs() {
  made=
  rest=$1
  while [ -n "$rest" ]; do
    part=${rest%%/*}
    if [ "$part" = "$rest" ]; then rest=; else rest=${rest#*/}; fi
    made=${made:+$made/}$part
    if ! exists "$prefix/$made"; then
      printf 'made %s\n' "$made" >>"$journal"
      mkdir "$prefix/$made"
    fi
  done
}

# Moves the installed $1 into the stage's old tree.
move_away() {
  exists "$prefix/$1" || return 0
  mkdir -p "$stage/old/$(dirname "$1")"
  printf 'moved %s\n' "$1" >>"$journal"
  mv "$prefix/$1" "$stage/old/$1"
}

# Moves the new release's $1 from the stage into the installation, the old one out of its way.
put_in_place() {
  reason="cannot replace $1"
  move_away "$1"
  make_dirs "$(dirname "$1")"
  printf 'placed %s\n' "$1" >>"$journal"
  mv "$stage/new/$1" "$prefix/$1"
}

# Undoes the journal from its end: what was placed goes, what was moved away comes back, the
# directories made for the new release are removed when they are empty.
roll_back() {
  [ -n "$journal" ] && [ -s "$journal" ] || return 0
  tac "$journal" | while IFS= read -r record; do
    file=${record#* }
    case "$record" in
      placed\ *) if ! exists "$stage/new/$file"; then rm -rf "$prefix/$file"; fi ;;
      moved\ *) if exists "$stage/old/$file"; then rm -rf "$prefix/$file"; mv "$stage/old/$file" "$prefix/$file"; fi ;;
      made\ *) rmdir "$prefix/$file" 2>/dev/null || true ;;
    esac
  done
}

finish() {
  status=$?
  trap - EXIT INT TERM HUP
  set +e
  if ! $committed; then
    [ $status -ne 0 ] || status=1
    roll_back
    echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ was not installed: $reason" >&2
  fi
  [ -z "$stage" ] || rm -rf "$stage"
  if $update; then
    if ! $committed && [ -n "$failure_file" ]; then
      printf '%s\n' "$reason" >"$failure_file.part" && mv -f "$failure_file.part" "$failure_file"
    fi
    # The updater wrote this installer into a directory of its own, which goes with it.
    rm -f "$0"
    rmdir "$(dirname "$0")" 2>/dev/null
    # The client, new or old, is started again once it has ended; one that never ended still runs.
    if $client_ended && [ -x "$prefix/bin/tolvenmark" ]; then
      "$prefix/bin/tolvenmark" "$@" &
    fi
  fi
  exit $status
}
trap 'finish "$@"' EXIT
trap 'reason="the installer was interrupted"; exit 129' HUP
trap 'reason="the installer was interrupted"; exit 130' INT
trap 'reason="the installer was interrupted"; exit 143' TERM

if $update; then
  # The client ends right after it has started this installer; its files are replaced only then.
  reason="the running client did not end; nothing was replaced"
  waited=0
  while kill -0 "$client" 2>/dev/null; do
    state=$(sed 's/^.*) //' "/proc/$client/stat" 2>/dev/null | cut -d' ' -f1)
    [ "$state" = Z ] && break  # ended, not yet collected by its parent
    [ $waited -lt 600 ] || exit 1
    sleep 0.1
    waited=$((waited + 1))
  done
fi
client_ended=true
reason="the package could not be unpacked"

nl='
'
case "$prefix" in
  *"$nl"*) reason="the prefix holds a line break, which a desktop entry cannot name"; exit 2 ;;
esac

mkdir -p "$prefix"
# Unpacked beside the installation, so that every replacement below is a rename on one file system.
stage=$(mktemp -d "$prefix/.tolvenmark-install.XXXXXX")
# Killed (SIGKILL, which no trap sees), this installer leaves the stage behind: the next start of the
# client undoes the journal when the process named here is gone.
printf '%s\n' "$$" >"$stage/pid"
journal="$stage/journal"
: >"$journal"
mkdir "$stage/new" "$stage/old"
tail -n +###CPACK_HEADER_LENGTH### "$0" | gunzip | (cd "$stage/new" && tar xf -)
if [ ! -x "$stage/new/bin/tolvenmark" ]; then
  reason="the package holds no client"
  exit 1
fi
if [ -f "$stage/new/$desktop" ]; then
  write_desktop_entry "$stage/new/$desktop" "$stage/desktop" "$prefix/bin/tolvenmark"
  mv -f "$stage/desktop" "$stage/new/$desktop"
fi
mkdir -p "$stage/new/$resources"
(cd "$stage/new" && find . ! -type d ! -path "./$resources/*" | sed 's|^\./||' | LC_ALL=C sort) >"$stage/new/$file_list"
# Files the installed release has and this one does not ship. Only plain relative names are
# taken from the old list.
: >"$stage/gone"
if [ -f "$prefix/$file_list" ]; then
  grep -v -e '^/' -e '^\.\./' -e '/\.\./' -e '/\.\.$' -e '^\.\.$' -e '^$' "$prefix/$file_list" | LC_ALL=C sort |
    LC_ALL=C comm -23 - "$stage/new/$file_list" >"$stage/gone" || true
fi

# The resource directory is replaced whole, so that maps the new release no longer ships go with
# the old one; every other file moves over its old copy; files of the old release that this one
# does not ship go.
put_in_place "$resources"
(cd "$stage/new" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$stage/files"
while IFS= read -r file; do
  put_in_place "$file"
done <"$stage/files"
while IFS= read -r file; do
  reason="cannot remove $file"
  move_away "$file"
done <"$stage/gone"
committed=true
printf 'committed\n' >>"$journal"

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$prefix/share/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" 2>/dev/null || true
fi
echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ is installed in $prefix"
exit 0
