#!/bin/sh
# The Debian package as ./run package makes it (cpack -G DEB from the build folder): lintian
# finds no error and no warning in it; it holds the programs in /usr/games, the menu entry, the
# AppStream entry (appstreamcli validate passes it), the icons, a man page for each program
# (each renders with man -l, without a warning), the copyright and changelog in Debian's
# forms, the scripts for WeeChat, irssi and HexChat and the docs; it depends on the Qt
# libraries it links; and its Maintainer is what DEBFULLNAME and DEBEMAIL say, or, without them, the login at the machine's
# full host name, as Debian's own tools fall back.
#     check_deb.sh BUILD_DIR
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in lintian appstreamcli man dpkg-parsechangelog; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (./run setup)"; exit 77; }
done

package() { # OUT_DIR [VAR=VALUE...]: the .deb, made with that environment
    dir=$1
    shift
    mkdir -p "$dir"
    (cd "$build" && env "$@" cpack -G DEB -B "$dir" >"$dir/cpack.log" 2>&1) ||
        { cat "$dir/cpack.log" >&2; fail "cpack -G DEB failed"; }
    deb=$(ls "$dir"/*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { cat "$dir/cpack.log" >&2; fail "no .deb made"; }
}

package "$out/ci" DEBFULLNAME="IRC Gridwick CI" DEBEMAIL=ci@gridwick.example.org
# lintian as a user runs it; as root it only adds a line saying that root is not recommended.
lintian --tag-display-limit 0 "$deb" >"$out/lintian" 2>&1 || :
sed -i '/^running with root privileges is not recommended!$/d' "$out/lintian"
if grep -q -e '^E: ' -e '^W: ' "$out/lintian" || grep -q -v -e '^I: ' -e '^N: ' -e '^$' "$out/lintian"; then
    cat "$out/lintian" >&2
    fail "lintian reports errors or warnings"
fi
[ "$(dpkg-deb -f "$deb" Maintainer)" = "IRC Gridwick CI <ci@gridwick.example.org>" ] ||
    fail "the Maintainer is $(dpkg-deb -f "$deb" Maintainer), not DEBFULLNAME <DEBEMAIL>"
[ "$(dpkg-deb -f "$deb" Section)" = games ] || fail "the section is $(dpkg-deb -f "$deb" Section)"

dpkg-deb -c "$deb" >"$out/contents" || fail "dpkg-deb -c cannot read $deb"
has() { awk '{print $6}' "$out/contents" | grep -q -x -F "./$1"; }
for f in usr/games/gridwick usr/games/gridwick-irc usr/games/gridwick-bot usr/games/gridwick-link \
    usr/games/gridwick-launch usr/games/gridwick-setup usr/share/applications/gridwick.desktop \
    usr/share/metainfo/net.gridwick.ircgridwick.metainfo.xml \
    usr/share/icons/hicolor/32x32/apps/gridwick.png \
    usr/share/icons/hicolor/scalable/apps/gridwick.svg usr/share/doc/gridwick/README.md \
    usr/share/doc/gridwick/copyright usr/share/doc/gridwick/changelog.gz \
    usr/share/doc/gridwick/docs/irc-companion.md usr/share/gridwick/weechat/gridwick.py \
    usr/share/gridwick/irssi/gridwick.pl usr/share/gridwick/hexchat/gridwick.py; do
    has "$f" || { cat "$out/contents" >&2; fail "$f is not in the package"; }
done
awk '$6 ~ /^\.\/usr\/games\/./ {print $1}' "$out/contents" | grep -v -q '^-rwxr-xr-x$' &&
    fail "a program in the package is not executable"
[ -z "$(awk '$6 ~ /^\.\/usr\/bin\/./ {print $6}' "$out/contents")" ] ||
    fail "programs outside /usr/games: $(awk '$6 ~ /^\.\/usr\/bin\// {print $6}' "$out/contents")"
[ "$(dpkg-deb -f "$deb" Package)" = gridwick ] || fail "the package is not named gridwick"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libqt6widgets6*) ;; *) fail "Depends lacks the Qt widgets library: $depends" ;; esac

# What the package unpacks to: each program's man page, the AppStream entry, the changelog.
dpkg-deb -x "$deb" "$out/root"
r=$out/root/usr
for exe in gridwick gridwick-irc gridwick-bot gridwick-link gridwick-launch gridwick-setup; do
    page=$r/share/man/man6/$exe.6.gz
    [ -f "$page" ] || fail "no man page $exe(6)"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$out/$exe.txt") ||
        fail "man -l $exe.6.gz failed: $warnings"
    [ -z "$warnings" ] || fail "$exe(6) renders with warnings: $warnings"
    head -n 5 "$out/$exe.txt" | grep -q "^ *$exe  *- " || fail "$exe(6) does not name the program"
    grep -q "^SYNOPSIS" "$out/$exe.txt" || fail "$exe(6) has no SYNOPSIS"
done
sh "$(dirname "$0")/check_scripts.sh" "$r/share/gridwick"
appstreamcli validate --no-net "$r/share/metainfo/net.gridwick.ircgridwick.metainfo.xml" \
    >"$out/appstream" 2>&1 || { cat "$out/appstream" >&2; fail "appstreamcli validate fails"; }
zcat "$r/share/doc/gridwick/changelog.gz" >"$out/changelog"
[ "$(dpkg-parsechangelog -l "$out/changelog" -S Version)" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "the changelog's version is not the package's"
[ "$(dpkg-parsechangelog -l "$out/changelog" -S Maintainer)" = "IRC Gridwick CI <ci@gridwick.example.org>" ] ||
    fail "the changelog's maintainer is not DEBFULLNAME <DEBEMAIL>"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$r/share/doc/gridwick/copyright" || fail "the copyright is not machine-readable"
# The installed README speaks of the installed commands.
grep -q -e './run' -e 'build/bin' "$r/share/doc/gridwick/README.md" &&
    fail "the installed README speaks of the source folder"
grep -q 'gridwick-launch --setup' "$r/share/doc/gridwick/README.md" ||
    fail "the installed README does not name gridwick-launch --setup"

# Without DEBFULLNAME and DEBEMAIL (nor NAME and EMAIL): the login's full name, or the login,
# at the machine's mail name or full host name.
login=$(id -un)
name=$(getent passwd "$login" | cut -d: -f5 | cut -d, -f1)
[ -n "$name" ] || name=$login
if [ -s /etc/mailname ]; then host=$(head -n 1 /etc/mailname); else host=$(hostname --fqdn); fi
package "$out/fallback" -u DEBFULLNAME -u DEBEMAIL -u NAME -u EMAIL
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$name <$login@$host>" ] ||
    fail "without DEBFULLNAME and DEBEMAIL the Maintainer is $(dpkg-deb -f "$deb" Maintainer), not $name <$login@$host>"
echo "package: $(basename "$deb") holds $(wc -l <"$out/contents") entries, lintian finds no error or warning; Depends: $depends"
