#!/bin/sh
# @CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ for Linux: a self-extracting installer for one user,
# which needs no root and asks nothing.
#
#   sh @CPACK_PACKAGE_FILE_NAME@.sh [--prefix=DIR]
#       installs into DIR (~/.local by default), replacing an installation that is there
#   ... --uninstall [--prefix=DIR] [--purge]
#       removes the installation in DIR (~/.local by default) and the links it placed, once no
#       client of it runs; with --purge also the user's data, settings and cache of the client
#       (the installed client's bin/tolvenmark-uninstall [--purge] does the same for its own)
#   ... --update --client-pid=PID [--failure-file=FILE] [--args ARG...]
#       as the client's updater starts it: waits for the client PID to end, replaces that client's
#       installation and starts the new client with ARG...; when the installation cannot be
#       replaced, leaves the old one as it was, writes the reason to FILE and starts the old client
set -eu
# The installation is for everyone who may run it: no mode the caller's umask would narrow or the
# package would widen.
umask 022

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
}

# In the copy that an install leaves in each release as bin/tolvenmark-uninstall, this is true: that
# copy holds no package, only uninstalls, and by default the installation it belongs to.
installed_uninstaller=false

prefix=
update=false
uninstall=$installed_uninstaller
purge=false
client=
failure_file=
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix=*) prefix="${1#--prefix=}" ;;
    --update) update=true ;;
    --uninstall) uninstall=true ;;
    --purge) purge=true ;;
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
if $update && $uninstall; then echo "--update and --uninstall exclude each other" >&2; exit 2; fi
if $purge && ! $uninstall; then echo "--purge goes with --uninstall" >&2; exit 2; fi
if [ -z "$prefix" ] && $installed_uninstaller; then
  # The prefix this copy's release was installed into, as long as that release is still there.
  own_release=$(readlink -f -- "$0")
  own_release=${own_release%/bin/*}
  prefix=$(cat -- "$own_release/installed-prefix" 2>/dev/null) || prefix=
  if [ -z "$prefix" ] || ! [ "$prefix/lib/tolvenmark/releases/${own_release##*/}" -ef "$own_release" ]; then
    echo "the installation of this uninstaller is not where it was installed: name it with --prefix=DIR" >&2
    exit 2
  fi
fi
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
# The uninstaller beside the launcher, a copy of this script that each release holds.
uninstaller="bin/tolvenmark-uninstall"
stable_paths="$stable_paths $uninstaller"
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


# --- What the prefix is ----------------------------------------------------------------------------
# Whoever may change a directory the installer works in can make it do what that user's links say:
# remove, write or start what they lead to, with the rights of whoever installs. So every directory
# of the installation and of its stable paths, and every link on the way to one, is this user's (or
# root's) and writable by nobody else. What counts is what a path is, not what it is called: the
# user's own link to the user's own directory (as stow and dotfile managers make them) is as good as
# that directory.

me=$(id -u)

# Whether group $1 is this user's private group (named after the user, with no other member), whose
# write permission is the user's own.
private_group() {
  [ "$1" = "$(id -g)" ] || return 1
  group_entry=$(getent group "$1") || return 1
  group_name=${group_entry%%:*}
  group_members=${group_entry##*:}
  [ "$group_name" = "$(id -un)" ] && { [ -z "$group_members" ] || [ "$group_members" = "$group_name" ]; }
}

# Why the installation may not use $1, which is to be a directory ($2 "directory") or a plain file
# ($2 "file"); nothing when it may, or when nothing is there yet.
unfit() {
  if [ -L "$1" ]; then
    link_owner=$(stat -c %u -- "$1") || { echo "it cannot be examined"; return; }
    if [ "$link_owner" != "$me" ] && [ "$link_owner" != 0 ]; then echo "it is a link of user $link_owner"; return; fi
    if [ ! -e "$1" ]; then echo "it is a link that leads nowhere"; return; fi
  fi
  [ -e "$1" ] || return 0
  if [ "$2" = directory ] && [ ! -d "$1" ]; then echo "it is not a directory"; return; fi
  if [ "$2" = file ] && [ ! -f "$1" ]; then echo "it is not a plain file"; return; fi
  what=$(stat -L -c '%u %g %a' -- "$1") || { echo "it cannot be examined"; return; }
  owner=${what%% *}
  group=${what#* }
  mode=${group#* }
  group=${group%% *}
  if [ "$owner" != "$me" ] && [ "$owner" != 0 ]; then echo "it belongs to user $owner"; return; fi
  if [ $((0$mode & 02)) -ne 0 ]; then echo "anyone may write it (mode $mode)"; return; fi
  if [ $((0$mode & 020)) -ne 0 ] && ! private_group "$group"; then echo "group $group may write it (mode $mode)"; fi
}

# The first path of the prefix that the installation may not use, with the reason: each directory
# from the prefix down to the releases directory and to the folders of the stable paths, the lock,
# and what stands where a stable path goes (the installer replaces a link, or a plain file of an
# installation in place; a directory there, or another user's file, is not the installation's).
prefix_unfit() {
  for folder in "" lib/tolvenmark/releases $(for path in $stable_paths; do echo "${path%/*}"; done); do
    at=$prefix
    rest=$folder
    while :; do
      why=$(unfit "$at" directory)
      if [ -n "$why" ]; then echo "$at: $why"; return; fi
      if [ ! -e "$at" ] || [ -z "$rest" ]; then break; fi
      at="$at/${rest%%/*}"
      case "$rest" in */*) rest=${rest#*/} ;; *) rest= ;; esac
    done
  done
  why=$(unfit "$home/lock" file)
  if [ -n "$why" ]; then echo "$home/lock: $why"; return; fi
  for path in $stable_paths; do
    if [ -L "$prefix/$path" ] || [ ! -e "$prefix/$path" ]; then continue; fi
    if [ ! -f "$prefix/$path" ]; then echo "$prefix/$path: it is not the installation's to replace"; return; fi
    why=$(unfit "$prefix/$path" file)
    if [ -n "$why" ]; then echo "$prefix/$path: $why"; return; fi
  done
}

# --- Steps -----------------------------------------------------------------------------------------

new_release=
client_ended=false
prefix_fit=false
staged_paths=
reason=

# Whether the release directory $1 is the one the link names: by what the link leads to, not by its
# text, which a hand-edit may have made absolute or given a trailing slash.
named() { [ -L "$current" ] && [ "$1" -ef "$current" ]; }

# Whether the link names this run's release: from there on the install has happened.
switched() { [ -n "$new_release" ] && named "$new_release"; }

# Release directories that no link names and no client runs from (a client holds a shared lock on
# its own): left by an install that stopped, or replaced by a later one. Only directories found by
# name in the releases directory go, never a link.
remove_unnamed_releases() {
  for dir in "$releases"/*; do
    if [ -L "$dir" ] || [ ! -d "$dir" ] || named "$dir"; then continue; fi
    flock -x -n "$dir" rm -rf -- "$dir" 2>/dev/null || true
  done
}

# The version of the release the link $1 leads to, as that release records it; for a release that
# an installer before the record made, as its directory's name begins.
release_version() {
  if [ -f "$1/installed-version" ]; then cat -- "$1/installed-version"; return; fi
  target=$(readlink -f -- "$1") || return 0
  if [ -d "$target" ] && [ "${target%/*}" -ef "$releases" ]; then
    target=${target##*/}
    echo "${target%-*}"
  fi
}

# Whether version $1 comes before version $2.
older() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$1" ]; }

# Links the maps of the running release (or of an installation in place) into the new one before it
# is unpacked, so that the unpacking keeps them: a map is named by its digest, so one whose content
# has that digest is the file the package holds. Only an intact map of the installing user that
# nobody else may write is linked; a damaged one is unpacked anew.
link_shared_maps() {
  # Only from a release of this installation: a hand-edited link may lead anywhere.
  from=$(readlink -f -- "$current" 2>/dev/null) || from=
  if [ -n "$from" ] && [ "${from%/*}" -ef "$releases" ] && [ -d "$from/$objects" ]; then
    from="$from/$objects"
  else
    from="$prefix/$objects"
  fi
  [ -d "$from" ] || return 0
  mkdir -p "$new_release/$objects"
  for map in "$from"/*.glb; do
    if [ ! -f "$map" ] || [ -L "$map" ] || [ ! -O "$map" ] || [ -n "$(find "$map" -perm /022)" ]; then continue; fi
    digest=${map##*/}
    if [ "$(sha256sum <"$map" 2>/dev/null | cut -c1-64)" != "${digest%.glb}" ]; then continue; fi
    ln "$map" "$new_release/$objects/" 2>/dev/null || true
  done
}

# Unpacks the package into the new release, its member list into $1. A pipe's status is its last
# command's: each stage tells of its own success, and a stage that failed, or was cut short when a
# later one failed, tells nothing. gzip finds a damaged archive only at its end, once tar has
# unpacked all it was given.
unpack() {
  stages=$({ { tail -n +###CPACK_HEADER_LENGTH### "$0" && echo tail >&3; } | { gunzip && echo gunzip >&3; } |
    { (cd "$new_release" && tar xvf - --no-same-owner --no-same-permissions --skip-old-files \
        --warning=no-existing-file) >"$1" && echo tar >&3; }; } 3>&1) || true
  for stage in tail gunzip tar; do
    case " $(echo $stages) " in *" $stage "*) ;; *) return 1 ;; esac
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

# What the release records of its installation: the prefix (its bytes as they are, for the client
# to find its installation by), the version, and the uninstaller, this script without its package.
write_release_records() {
  printf '%s' "$prefix" >"$new_release/installed-prefix"
  printf '%s' "@CPACK_PACKAGE_VERSION@" >"$new_release/installed-version"
  sed -n "1,$((###CPACK_HEADER_LENGTH### - 1)){s/^installed_uninstaller=false\$/installed_uninstaller=true/;p;}" \
    "$0" >"$new_release/$uninstaller"
  chmod 755 "$new_release/$uninstaller"
}

# The link that the stable path $1 (relative to the prefix) is replaced by, staged beside it.
staged_link() { echo "$prefix/${1%/*}/.${1##*/}.tolvenmark-new"; }

# Before the switch, stages each stable path that the release ships and that is not yet a link
# through the link `current` (which stays the same from release to release): once the link names
# the new release, only renames are left, which take no room on the disk. A staged link has a fixed
# name, so that one a kill left is replaced or removed here, or by the client's start-up clean-up.
stage_stable_paths() {
  for path in $stable_paths; do
    staged=$(staged_link "$path")
    if [ ! -e "$new_release/$path" ] || [ "$(readlink "$prefix/$path" 2>/dev/null)" = "$current/$path" ]; then
      if [ -L "$staged" ]; then rm -f -- "$staged"; fi
      continue
    fi
    reason="$prefix/$path cannot be placed"
    mkdir -p "$prefix/${path%/*}"
    ln -sfn "$current/$path" "$staged"
    staged_paths="$staged_paths $path"
  done
}

# After the switch: renames the staged links onto the stable paths, and removes a stable path that
# the release does not ship.
place_stable_paths() {
  missing=
  for path in $stable_paths; do
    case " $staged_paths " in
      *" $path "*) mv -fT -- "$(staged_link "$path")" "$prefix/$path" || missing="$missing $prefix/$path" ;;
      *)
        if [ ! -e "$new_release/$path" ] && { [ -L "$prefix/$path" ] || [ -f "$prefix/$path" ]; }; then
          rm -f -- "$prefix/$path" || true
        fi ;;
    esac
    sync -- "$prefix/${path%/*}" 2>/dev/null || true
    step "placed-${path##*/}"
  done
  if [ -n "$missing" ]; then
    reason="these could not be placed:$missing"
    return 1
  fi
}

refresh_desktop() {
  if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$prefix/share/applications" ]; then
    update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
  fi
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$prefix/share/icons/hicolor/index.theme" ]; then
    gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" 2>/dev/null || true
  fi
}

# --- Uninstalling ----------------------------------------------------------------------------------

# Whether the stable path $1 is a link that leads where the installer put it: to the release's file
# through the link `current` (by what it leads to, or by its text once that file is gone).
placed_by_installer() {
  [ -L "$prefix/$1" ] && { [ "$prefix/$1" -ef "$current/$1" ] || [ "$(readlink "$prefix/$1")" = "$current/$1" ]; }
}

# A per-user base directory as the client finds it: the XDG variable $1 when it is absolute, otherwise
# $2 below the home directory.
user_base() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "${HOME:-$(getent passwd "$me" | cut -d: -f6)}" "$2" ;;
  esac
}

# Whether a client of this user runs, from any installation: it holds the single-instance lock in its
# runtime directory ($1: the session's, or the one in the cache).
held_by_a_client() {
  lock="$1/com.tolvenmark.desktop.lock"
  [ -f "$lock" ] && [ ! -L "$lock" ] && ! flock -x -n "$lock" true 2>/dev/null
}
user_client_runs() {
  case "${XDG_RUNTIME_DIR:-}" in /*) if held_by_a_client "$XDG_RUNTIME_DIR"; then return 0; fi ;; esac
  held_by_a_client "$(user_base "${XDG_CACHE_HOME:-}" .cache)/com.tolvenmark.desktop/runtime"
}

# Removes the user's folder of the client in the per-user base directory $1: a link to it only as a link.
purge_folder() {
  folder="$1/com.tolvenmark.desktop"
  reason="$folder cannot be removed"
  if [ -L "$folder" ]; then
    rm -f -- "$folder"
  elif [ -d "$folder" ] && [ -O "$folder" ]; then
    rm -rf -- "$folder"
  elif [ -e "$folder" ]; then
    echo "@CPACK_PACKAGE_NAME@: $folder is not yours and stays" >&2
  fi
}

uninstall_installation() {
  if [ ! -d "$home" ] || { [ ! -L "$current" ] && [ ! -d "$releases" ]; }; then
    reason="nothing of @CPACK_PACKAGE_NAME@ is installed in $prefix"
    exit 1
  fi
  reason="the installation cannot be locked"
  exec 9>>"$home/lock"
  flock -x 9
  reason="a client of this installation runs: quit it and uninstall again"
  for dir in "$releases"/*; do
    if [ -L "$dir" ] || [ ! -d "$dir" ]; then continue; fi
    flock -x -n "$dir" true || exit 1
  done
  if $purge && user_client_runs; then
    reason="the client runs and uses the data that --purge would remove: quit it and uninstall again"
    exit 1
  fi
  reason="the installation cannot be removed"
  for path in $stable_paths; do
    if placed_by_installer "$path"; then rm -f -- "$prefix/$path"; fi
    staged=$(staged_link "$path")
    if [ -L "$staged" ]; then rm -f -- "$staged"; fi
  done
  for dir in "$releases"/*; do
    if [ -L "$dir" ] || [ ! -d "$dir" ]; then continue; fi
    if ! flock -x -n "$dir" rm -rf -- "$dir"; then
      reason="a client of this installation started meanwhile: quit it and uninstall again"
      exit 1
    fi
  done
  rm -rf -- "$home"
  # The folders that held only the installation, deepest first; one that holds anything else stays.
  # The desktop's cache of entries goes with the last entry.
  if [ "$(ls -A "$prefix/share/applications" 2>/dev/null)" = mimeinfo.cache ]; then
    rm -f -- "$prefix/share/applications/mimeinfo.cache"
  fi
  for path in $stable_paths lib/tolvenmark; do
    folder=${path%/*}
    while [ -n "$folder" ] && rmdir -- "$prefix/$folder" 2>/dev/null; do
      case "$folder" in */*) folder=${folder%/*} ;; *) folder= ;; esac
    done
  done
  if $purge; then
    purge_folder "$(user_base "${XDG_DATA_HOME:-}" .local/share)"
    purge_folder "$(user_base "${XDG_CONFIG_HOME:-}" .config)"
    purge_folder "$(user_base "${XDG_CACHE_HOME:-}" .cache)"
  fi
  refresh_desktop
  reason=
  if $purge; then
    echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ is uninstalled from $prefix, with the user's data"
  else
    echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ is uninstalled from $prefix; the user's data stays"
  fi
  exit 0
}

finish() {
  status=$?
  trap - EXIT INT TERM HUP
  set +e
  if $uninstall; then
    [ $status -eq 0 ] || echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ was not uninstalled: $reason" >&2
    exit $status
  fi
  installed=false
  if switched; then installed=true; fi
  if ! $installed; then
    [ $status -ne 0 ] || status=1
    # Nothing names the unpacked release: it goes with the links staged for it, and the installation
    # stays as it was.
    [ -z "$new_release" ] || rm -rf -- "$new_release"
    for path in $staged_paths; do rm -f -- "$(staged_link "$path")"; done
    echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ was not installed: $reason" >&2
  elif [ $status -ne 0 ]; then
    echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ is installed in $prefix, but $reason" >&2
  fi
  # The client started below must not hold the installation's lock.
  exec 9>&-
  if $update; then
    if $installed; then
      [ $status -ne 0 ] || [ -z "$failure_file" ] || rm -f "$failure_file"
      # The updater wrote this installer into a directory of its own, which the next start clears;
      # after a failure it stays, so that the client can install it again without a new download.
      rm -f "$0"
    fi
    if [ $status -ne 0 ] && [ -n "$failure_file" ]; then
      printf '%s\n' "$reason" >"$failure_file.part" && mv -f "$failure_file.part" "$failure_file"
    fi
    # The client, new or old, is started again once it has ended; one that never ended still runs.
    # Never through a prefix that another user could have changed.
    if $client_ended && $prefix_fit && [ -x "$prefix/bin/tolvenmark" ]; then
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

# Before anything is made or locked: whatever the prefix holds that the installation may not use
# stops it here, untouched.
reason=$(prefix_unfit) || reason="the prefix cannot be examined"
if [ -n "$reason" ]; then exit 2; fi
prefix_fit=true
if $uninstall; then uninstall_installation; fi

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
if $update; then
  # An update never goes back: a client offered an older package (kept from an earlier failure, or
  # offered by a release host that is not what it should be) stays with the release that runs.
  running=$(release_version "$current")
  if [ -n "$running" ] && older "@CPACK_PACKAGE_VERSION@" "$running"; then
    reason="version $running runs, which is newer: an update does not go back to @CPACK_PACKAGE_VERSION@"
    exit 1
  fi
fi
new_release=$(mktemp -d "$releases/@CPACK_PACKAGE_VERSION@-XXXXXX")
chmod 755 "$new_release"
step made
link_shared_maps
step linked
# Owned by whoever installs, with the modes above: the package's owners and modes are the packager's.
unpack "$new_release/.members"
drop_maps_not_shipped "$new_release/.members"
rm -f "$new_release/.members"
step unpacked
if [ ! -x "$new_release/bin/tolvenmark" ]; then
  reason="the package holds no client"
  exit 1
fi
reason="the new release could not be written"
write_release_records
if [ -f "$new_release/$desktop" ]; then
  write_desktop_entry "$new_release/$desktop" "$new_release/$desktop.part" "$prefix/bin/tolvenmark"
  mv -f "$new_release/$desktop.part" "$new_release/$desktop"
fi
step entry-written
stage_stable_paths
step staged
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
place_stable_paths
refresh_desktop
reason=
echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ is installed in $prefix"
exit 0
