#!/bin/sh
# @CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ for Linux: a self-extracting installer for one user,
# which needs no root and asks nothing.
#
#   sh @CPACK_PACKAGE_FILE_NAME@.sh [--prefix=DIR]
#       installs into DIR (~/.local by default), replacing an installation that is there
#   ... --update [--args ARG...]
#       as the client's updater starts it: waits for the client that started it to end, replaces
#       that client's installation and starts the new client with ARG...
set -eu

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}

prefix="${HOME:?HOME is not set}/.local"
update=false
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix=*) prefix="${1#--prefix=}" ;;
    --update) update=true ;;
    --args) shift; break ;;
    --version) echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@"; exit 0 ;;
    --help) usage; exit 0 ;;
    --skip-license | --exclude-subdir) ;;  # the options of CPack's own installer: nothing to ask here
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
# What is left are the client's arguments (after --args).

# The client that started this installer (the updater starts it directly).
client=$PPID

case "$prefix" in
  /*) ;;
  *) prefix="$(pwd)/$prefix" ;;
esac
mkdir -p "$prefix"
# Unpacked beside the installation, so that every replacement below is a rename on one file system.
stage=$(mktemp -d "$prefix/.tolvenmark-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/new"
tail -n +###CPACK_HEADER_LENGTH### "$0" | gunzip | (cd "$stage/new" && tar xf -)
if [ ! -x "$stage/new/bin/tolvenmark" ]; then
  echo "the package holds no client" >&2
  exit 1
fi
desktop="share/applications/com.tolvenmark.desktop.desktop"
if [ -f "$stage/new/$desktop" ]; then
  sed -i "s|^Exec=.*|Exec=$prefix/bin/tolvenmark|; s|^TryExec=.*|TryExec=$prefix/bin/tolvenmark|" "$stage/new/$desktop"
fi

if $update; then
  # The client ends right after it has started this installer; its files are replaced only then.
  waited=0
  while kill -0 "$client" 2>/dev/null; do
    state=$(sed 's/^.*) //' "/proc/$client/stat" 2>/dev/null | cut -d' ' -f1)
    [ "$state" = Z ] && break  # ended, not yet collected by its parent
    if [ $waited -ge 600 ]; then
      echo "the running client did not end; nothing was replaced" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
fi

# The resource directory is replaced whole, so that maps the new release no longer ships go with
# the old one; every other file moves over its old copy.
resources="share/tolvenmark"
if [ -d "$stage/new/$resources" ]; then
  mkdir -p "$prefix/share"
  if [ -e "$prefix/$resources" ]; then
    mv "$prefix/$resources" "$stage/old-resources"
  fi
  mv "$stage/new/$resources" "$prefix/$resources"
fi
(cd "$stage/new" && find . ! -type d) | while IFS= read -r file; do
  file=${file#./}
  mkdir -p "$prefix/$(dirname "$file")"
  mv -f "$stage/new/$file" "$prefix/$file"
done

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
fi
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$prefix/share/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" 2>/dev/null || true
fi
echo "@CPACK_PACKAGE_NAME@ @CPACK_PACKAGE_VERSION@ is installed in $prefix"

if $update; then
  # The updater wrote this installer into a directory of its own, which goes with it.
  rm -f "$0"
  rmdir "$(dirname "$0")" 2>/dev/null || true
  "$prefix/bin/tolvenmark" "$@" &
fi
exit 0
