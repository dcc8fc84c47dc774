#!/bin/sh
# cpack -G DEB from the build folder: the package lists the programs, the launcher, the menu
# entry, the icons, the IRC clients' scripts and the docs under /usr, and depends on the Qt libraries it links.
#     check_deb.sh BUILD_DIR
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
    { cat "$out/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$(ls "$out"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$out/cpack.log" >&2; fail "no .deb made"; }
dpkg-deb -c "$deb" >"$out/contents" || fail "dpkg-deb -c cannot read $deb"
for f in ./usr/bin/gridwick ./usr/bin/gridwick-irc ./usr/bin/gridwick-bot ./usr/bin/gridwick-link \
    ./usr/bin/gridwick-launch ./usr/share/applications/gridwick.desktop \
    ./usr/share/icons/hicolor/32x32/apps/gridwick.png \
    ./usr/share/icons/hicolor/scalable/apps/gridwick.svg ./usr/share/doc/gridwick/README.md \
    ./usr/share/doc/gridwick/docs/irc-companion.md ./usr/share/gridwick/weechat/gridwick.py \
    ./usr/share/gridwick/irssi/gridwick.pl ./usr/share/gridwick/hexchat/gridwick.py; do
    awk '{print $6}' "$out/contents" | grep -q -x -F "$f" || {
        cat "$out/contents" >&2
        fail "$f is not in the package"
    }
done
awk '$6 == "./usr/bin/gridwick-launch" || $6 == "./usr/bin/gridwick" {print $1}' "$out/contents" |
    grep -v -q '^-rwxr-xr-x$' && fail "a program in the package is not executable"
[ "$(dpkg-deb -f "$deb" Package)" = gridwick ] || fail "the package is not named gridwick"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libqt6widgets6*) ;; *) fail "Depends lacks the Qt widgets library: $depends" ;; esac
case $depends in *x11-utils*) ;; *) fail "Depends lacks x11-utils (the launcher's boxes): $depends" ;; esac
echo "package: $(basename "$deb") holds $(wc -l <"$out/contents") entries; Depends: $depends"
