#!/bin/sh
# cmake --install into a temporary DESTDIR: the programs in games/ (as Debian keeps games), every
# other file in its freedesktop place (the scripts for WeeChat, irssi and HexChat under
# share/gridwick/, a man page for each program in share/man/man6), a menu entry that desktop-file-validate accepts
# and that starts the installed launcher with an installed icon, a 32x32 palette PNG of at
# most 16 colours, and a well-formed SVG.
#     check_install.sh BUILD_DIR
set -eu
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# DESTDIR goes through the environment: cmake --install has no option for it.
DESTDIR="$dest/root" cmake --install "$build" --prefix /usr >"$dest/install.log" 2>&1 ||
    { cat "$dest/install.log" >&2; fail "cmake --install failed"; }
r=$dest/root/usr

programs="gridwick gridwick-irc gridwick-bot gridwick-link gridwick-launch gridwick-setup"
for exe in $programs; do
    [ -f "$r/games/$exe" ] && [ -x "$r/games/$exe" ] || fail "games/$exe is missing or not executable"
    [ -s "$r/share/man/man6/$exe.6.gz" ] || fail "share/man/man6/$exe.6.gz is missing or empty"
    "$r/games/$exe" --version | grep -q -x "$exe [0-9][0-9.]*" || fail "$exe --version"
done
[ ! -e "$r/bin" ] || fail "programs outside games/: $(ls "$r/bin")"
for f in share/applications/gridwick.desktop share/icons/hicolor/32x32/apps/gridwick.png \
    share/icons/hicolor/scalable/apps/gridwick.svg share/doc/gridwick/README.md \
    share/doc/gridwick/LICENSE share/doc/gridwick/docs/irc-companion.md \
    share/doc/gridwick/docs/link-protocol.md share/doc/gridwick/docs/design.md \
    share/doc/gridwick/docs/weechat.md share/doc/gridwick/docs/bot.md \
    share/doc/gridwick/docs/playing.md share/doc/gridwick/docs/screenshots/focus.png \
    share/doc/gridwick/copyright share/doc/gridwick/changelog.gz \
    share/metainfo/net.gridwick.ircgridwick.metainfo.xml share/gridwick/weechat/gridwick.py \
    share/doc/gridwick/docs/irssi.md share/doc/gridwick/docs/hexchat.md \
    share/gridwick/irssi/gridwick.pl share/gridwick/hexchat/gridwick.py; do
    [ -s "$r/$f" ] || fail "$f is missing or empty"
done
# Only what a user runs is installed: no tests, benchmarks or build tools.
extra=$(ls "$r/games" | grep -v -x -e gridwick -e gridwick-irc -e gridwick-bot -e gridwick-link \
    -e gridwick-launch -e gridwick-setup || :)
[ -z "$extra" ] || fail "unexpected programs installed: $extra"
# The installed programs find their libraries as the system does, not through a run path.
for exe in gridwick gridwick-irc gridwick-bot gridwick-link gridwick-setup; do
    if readelf -d "$r/games/$exe" | grep -q -e RPATH -e RUNPATH; then
        readelf -d "$r/games/$exe" | grep -e RPATH -e RUNPATH >&2
        fail "games/$exe carries a run path"
    fi
done
# The scripts as the clients will load them.
sh "$(dirname "$0")/check_scripts.sh" "$r/share/gridwick"

desktop=$r/share/applications/gridwick.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the menu entry"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ "$exec_line" = gridwick-launch ] || fail "the menu entry runs '$exec_line', not the launcher"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$r/share/icons/hicolor/32x32/apps/$icon.png" ] &&
    [ -f "$r/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the entry's icon '$icon' is not installed"

python3 - "$r/share/icons/hicolor/32x32/apps/gridwick.png" \
    "$r/share/icons/hicolor/scalable/apps/gridwick.svg" <<'PY' || fail "icon check"
import struct, sys, xml.etree.ElementTree as ET, zlib
png = open(sys.argv[1], 'rb').read()
assert png[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
chunks, i = {}, 8
while i < len(png):
    n, = struct.unpack('>I', png[i:i + 4])
    kind = png[i + 4:i + 8].decode()
    chunks[kind] = chunks.get(kind, b'') + png[i + 8:i + 8 + n]
    i += 12 + n
w, h, depth, colour_type = struct.unpack('>IIBB', chunks['IHDR'][:10])
assert (w, h) == (32, 32), f'{w}x{h}, not 32x32'
assert colour_type == 3, f'colour type {colour_type}, not a palette image'
entries = len(chunks['PLTE']) // 3
assert 2 <= entries <= 16, f'{entries} palette entries'
# The rows are all there: a truncated or empty picture fails here.
stride = (w * depth + 7) // 8
assert len(zlib.decompress(chunks['IDAT'])) == h * (stride + 1), 'pixel data of the wrong size'
root = ET.parse(sys.argv[2]).getroot()
assert root.tag == '{http://www.w3.org/2000/svg}svg', root.tag
PY
echo "install: all files in place"
