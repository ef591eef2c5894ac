#!/usr/bin/env bash
# What a desktop reads of the client's installation, as the build's package installs it into a
# prefix: the desktop entry valid as desktop-file-validate reads it and naming the windows' class,
# the AppStream metadata valid as appstreamcli reads it (without the network) with this version's
# release, and the icon in every size a desktop asks for, each a PNG of its size placed as a link
# into the release that runs.
#   desktop_files.sh CPACK BUILD_DIR OUT_DIR VERSION APPLICATION_ID
set -u
cpack=$1
build=$2
out=$3
version=$4
id=$5
rm -rf "$out"
mkdir -p "$out"
status=0
fail() { echo "not ok - $*"; status=1; }

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$out/package" >"$out/package.log" 2>&1; then
  echo "not ok - the package was made: $(tail -n 3 "$out/package.log" | tr '\n' ' ')"
  exit 1
fi
package=$(ls "$out"/package/*.sh)
prefix="$out/prefix"
if ! sh "$package" --prefix="$prefix" >"$out/install.log" 2>&1; then
  echo "not ok - the package installed: $(tail -n 3 "$out/install.log" | tr '\n' ' ')"
  exit 1
fi

entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
if validated=$(desktop-file-validate "$entry" 2>&1); then
  echo "ok - desktop-file-validate takes the desktop entry"
else
  fail "desktop-file-validate takes the desktop entry: ${validated:-desktop-file-validate is missing}"
fi
grep -qx "StartupWMClass=$id" "$entry" || fail "the desktop entry names the windows' class $id"
if validated=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
  echo "ok - appstreamcli validate takes the metadata"
else
  fail "appstreamcli validate takes the metadata: ${validated:-appstreamcli is missing}"
fi
grep -Eq "<release version=\"${version//./\\.}\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\"" "$metainfo" ||
  fail "the metadata dates the release $version"

# Width and height from the PNG's header chunk, after its 8-byte signature: "WxH".
png_size() {
  [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || return 1
  od -An -v -tu1 -j16 -N8 "$1" |
    awk '{print (($1 * 256 + $2) * 256 + $3) * 256 + $4 "x" (($5 * 256 + $6) * 256 + $7) * 256 + $8}'
}
for size in 48 128 256 512; do
  path="share/icons/hicolor/${size}x${size}/apps/$id.png"
  if [ ! -f "$prefix/$path" ]; then
    fail "the ${size}-pixel icon is installed"
    continue
  fi
  seen=$(png_size "$prefix/$path") || seen="no PNG"
  [ "$seen" = "${size}x${size}" ] || fail "the ${size}-pixel icon is a PNG of ${size}x${size}, not $seen"
  [ "$(readlink "$prefix/$path")" = "$prefix/lib/tolvenmark/current/$path" ] ||
    fail "the ${size}-pixel icon is a link into the release that runs"
done
((status == 0)) && echo "ok - the icon in 48, 128, 256 and 512 pixels, each linked into the release"
exit "$status"
