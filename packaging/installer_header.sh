#!/bin/sh
# @CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ for Linux: a self-extracting installer for one user,
# which needs no root and asks nothing.
#
#   sh @CPACK_PACKAGE_FILE_NAME@.sh [--prefix=DIR]
#       installs into DIR (~/.local by default), replacing an installation that is there
#   ... --update --client-pid=PID [--failure-file=FILE] [--args ARG...]
#       as the client's updater starts it: waits for the client PID to end, replaces that client's
#       installation and starts the new client with ARG...; when the installation cannot be
#       replaced, leaves the old one as it was, writes the reason to FILE and starts the old client
set -eu
# The installation is for everyone who may run it: no mode the caller's umask would narrow or the
# package would widen.
umask 022

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}

prefix=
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

# What is left are the client's arguments (after --args), kept as words of a command line: inside
# the exit trap "$@" would be whatever function was running when the installer failed.
client_args=
for argument; do
  quoted=$(printf '%s' "$argument" | sed "s/'/'\\\\''/g"; printf x)
  client_args="$client_args '${quoted%x}'"
done

case "$client" in
  '' | *[!0-9]*)
    if $update; then echo "--update needs the client's process id (--client-pid=PID)" >&2; exit 2; fi ;;
esac
if [ -z "$prefix" ]; then
  if [ -z "${HOME:-}" ]; then echo "HOME is not set: name the installation with --prefix=DIR" >&2; exit 2; fi
  prefix="$HOME/.local"
fi
case "$prefix" in
  /*) ;;
  *) prefix="$(pwd)/$prefix" ;;
esac

# --- The layout ------------------------------------------------------------------------------------
# Every release is unpacked whole into a directory of its own; one link names the release that runs
# and is switched by a single rename. The launcher, desktop entry, icon and metadata sit where the
# desktop looks for them, as links through that one link. Whatever stops the installer, the
# installation is the old release or the new one, and what is left over is a release directory
# that no link names, which the next install or start of the client removes.
home="$prefix/lib/tolvenmark"
releases="$home/releases"
current="$home/current"
desktop="share/applications/com.tolvenmark.desktop.desktop"
stable_paths="bin/tolvenmark $desktop $(printf 'share/icons/hicolor/%sx%s/apps/com.tolvenmark.desktop.png ' 48 48 128 128 256 256 512 512)share/metainfo/com.tolvenmark.desktop.metainfo.xml"
objects="share/tolvenmark/map-assets/objects"

# A point between two steps, counted and named. A test stops the installer at one as a kill or a
# signal would: the file that TOLVENMARK_INSTALLER_STOP names holds the point's number or name and
# the signal ("7 KILL", "unpacked TERM"), and is removed when the point is reached.
step=0
step() {
  step=$((step + 1))
  stop="${TOLVENMARK_INSTALLER_STOP:-}"
  [ -n "$stop" ] && [ -f "$stop" ] || return 0
  read -r at signal <"$stop" || true
  if [ "$at" = "$step" ] || [ "$at" = "$1" ]; then
    rm -f "$stop"
    kill -"${signal:-KILL}" $$
  fi
}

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

# --- Steps -----------------------------------------------------------------------------------------

new_release=
client_ended=false
reason=

# The release the link names, as the link holds it ("releases/NAME"); empty when there is none.
named_release() { readlink "$current" 2>/dev/null || true; }

# Whether the link names this run's release: from there on the install has happened.
switched() { [ -n "$new_release" ] && [ "$(named_release)" = "releases/${new_release##*/}" ]; }

# Release directories that no link names and no client runs from (a client holds a shared lock on
# its own): left by an install that stopped, or replaced by a later one. Only directories found by
# name in the releases directory go, never a link.
remove_unnamed_releases() {
  named=$(named_release)
  for dir in "$releases"/*; do
    if [ -L "$dir" ] || [ ! -d "$dir" ] || [ "releases/${dir##*/}" = "$named" ]; then continue; fi
    flock -x -n "$dir" rm -rf -- "$dir" 2>/dev/null || true
  done
}

# Links the maps of the running release (or of an installation in place) into the new one before it
# is unpacked: a map is named by its digest, so one of the same name is the same file, and the
# unpacking keeps it. Only a map of the installing user that nobody else may write is linked.
link_shared_maps() {
  from="$current/$objects"
  [ -d "$from" ] || from="$prefix/$objects"
  [ -d "$from" ] || return 0
  mkdir -p "$new_release/$objects"
  for map in "$from"/*.glb; do
    if [ -f "$map" ] && [ ! -L "$map" ] && [ -O "$map" ] && [ -z "$(find "$map" -perm /022)" ]; then
      ln "$map" "$new_release/$objects/" 2>/dev/null || true
    fi
  done
}

# Drops the linked maps that the package does not ship ($1: the package's member list).
drop_maps_not_shipped() {
  [ -d "$new_release/$objects" ] || return 0
  for map in "$new_release/$objects"/*.glb; do
    [ -e "$map" ] || continue
    if ! grep -qxF -e "./$objects/${map##*/}" -e "$objects/${map##*/}" "$1"; then rm -f "$map"; fi
  done
}

# Points the stable path $1 (relative to the prefix) through the link at the release's file, by one
# rename; a file the release does not ship goes from there. A link placed once leads through the switched link from then on. The staged link has a fixed name,
# so that one a kill left is replaced here, or removed by the client's start-up clean-up.
place_stable_path() {
  if [ -e "$new_release/$1" ]; then
    [ "$(readlink "$prefix/$1" 2>/dev/null)" != "$current/$1" ] || return 0
    mkdir -p "$prefix/${1%/*}"
    staged="$prefix/${1%/*}/.${1##*/}.tolvenmark-new"
    ln -sfn "$current/$1" "$staged"
    mv -fT "$staged" "$prefix/$1"
  elif [ -L "$prefix/$1" ] || [ -f "$prefix/$1" ]; then
    rm -f "$prefix/$1"
  fi
}

finish() {
  status=$?
  trap - EXIT INT TERM HUP
  set +e
  installed=false
  if switched; then installed=true; fi
  if ! $installed; then
    [ $status -ne 0 ] || status=1
    # Nothing names the unpacked release: it goes, and the installation stays as it was.
    [ -z "$new_release" ] || rm -rf -- "$new_release"
    echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ was not installed: $reason" >&2
  fi
  # The client started below must not hold the installation's lock.
  exec 9>&-
  if $update; then
    if $installed; then
      [ -z "$failure_file" ] || rm -f "$failure_file"
      # The updater wrote this installer into a directory of its own, which the next start clears;
      # after a failure it stays, so that the client can install it again without a new download.
      rm -f "$0"
    elif [ -n "$failure_file" ]; then
      printf '%s\n' "$reason" >"$failure_file.part" && mv -f "$failure_file.part" "$failure_file"
    fi
    # The client, new or old, is started again once it has ended; one that never ended still runs.
    if $client_ended && [ -x "$prefix/bin/tolvenmark" ]; then
      eval "set -- $client_args"
      "$prefix/bin/tolvenmark" "$@" &
    fi
  fi
  exit $status
}
trap finish EXIT
trap 'reason="the installer was interrupted"; exit 129' HUP
trap 'reason="the installer was interrupted"; exit 130' INT
trap 'reason="the installer was interrupted"; exit 143' TERM

if $update; then
  # The client ends right after it has started this installer; it is started again only then.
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

nl='
'
case "$prefix" in
  *"$nl"*) reason="the prefix holds a line break, which a desktop entry cannot name"; exit 2 ;;
esac

# One installer at a time changes the installation, and the client's start-up clean-up waits its
# turn: an exclusive lock on a file of the installation, held until this process ends.
reason="the installation cannot be written"
mkdir -p "$releases"
exec 9>>"$home/lock"
reason="the installation cannot be locked"
flock -x 9
step locked
reason="the package could not be unpacked"
remove_unnamed_releases
step cleaned
new_release=$(mktemp -d "$releases/@CPACK_PACKAGE_VERSION@-XXXXXX")
chmod 755 "$new_release"
step made
link_shared_maps
step linked
# Owned by whoever installs, with the modes above: the package's owners and modes are the packager's.
tail -n +###CPACK_HEADER_LENGTH### "$0" | gunzip |
  (cd "$new_release" && tar xvf - --no-same-owner --no-same-permissions --skip-old-files --warning=no-existing-file) \
    >"$new_release/.members"
drop_maps_not_shipped "$new_release/.members"
rm -f "$new_release/.members"
step unpacked
if [ ! -x "$new_release/bin/tolvenmark" ]; then
  reason="the package holds no client"
  exit 1
fi
if [ -f "$new_release/$desktop" ]; then
  write_desktop_entry "$new_release/$desktop" "$new_release/$desktop.part" "$prefix/bin/tolvenmark"
  mv -f "$new_release/$desktop.part" "$new_release/$desktop"
fi
step entry-written
# On the disk before the link names it, so that not even a power cut can switch to a part of it.
reason="the new release could not be written to the disk"
find "$new_release" -exec sync -- {} +
sync -- "$releases"
step synced

# The switch: one rename of a link onto the link.
reason="the installation could not be switched to the new release"
ln -sfn "releases/${new_release##*/}" "$home/.current.new"
step link-made
mv -fT "$home/.current.new" "$current"
sync -- "$home"
step switched
reason=
for path in $stable_paths; do
  place_stable_path "$path" || echo "@CPACK_PACKAGE_NAME@: cannot place $prefix/$path" >&2
  sync -- "$prefix/${path%/*}" 2>/dev/null || true
  step "placed-${path##*/}"
done

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$prefix/share/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" 2>/dev/null || true
fi
echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ is installed in $prefix"
exit 0
