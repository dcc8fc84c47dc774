#!/bin/sh
# gridwick-launch with stand-ins for gridwick-irc, gridwick and gridwick-setup (the real
# gridwick-link serves and checks the link): the folder it creates, checks, makes private and
# enters, the saved options it passes, that the game starts only once the command topic
# answers, that options are saved only once the client has registered, the set-up window's
# part, Wayland, and that the IRC client is stopped when the game ends.
#     check_launch.sh LAUNCHER GRIDWICK_LINK
set -eu
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
launcher=$(abs "$1")
link=$(abs "$2")
t=$(mktemp -d)
cleanup() {
    [ -n "${outside:-}" ] && kill "$outside" 2>/dev/null || :
    # A failed case can leave its stand-ins running; they end on SIGTERM.
    for f in "$t/log/irc.pid" "$t/log/serve.pid" "$t/log/game.pid"; do
        [ -s "$f" ] && kill "$(cat "$f")" 2>/dev/null || :
    done
    rm -rf "$t"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$t"/log/*; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
    exit 1
}

mkdir -p "$t/bin" "$t/path" "$t/log" "$t/run" "$t/elsewhere"
chmod 700 "$t/run"
ln -s "$link" "$t/bin/gridwick-link"
export XDG_RUNTIME_DIR=$t/run DISPLAY=:0 GRIDWICK_LAUNCH_BINDIR=$t/bin LOG=$t/log
export PATH="$t/path:$PATH"

# The IRC client: records its arguments and folder, serves the command topic of its --service
# and says it has registered, until SIGTERM. STANDIN_IRC=fail: a wrong option, as
# gridwick-irc exits on one; STANDIN_IRC=mute: never serves; STANDIN_IRC=unregistered: serves
# but never registers (nothing answers on IRC).
cat >"$t/bin/gridwick-irc" <<'SH'
#!/bin/sh
printf '%s\n' "$@" >"$LOG/irc.args"
pwd >"$LOG/irc.cwd"
sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >"$LOG/irc.sigign"
echo $$ >"$LOG/irc.pid"
if [ "${STANDIN_IRC:-}" = fail ]; then
    echo "gridwick-irc: unknown option --bogus" >&2
    exit 2
fi
if [ "${STANDIN_IRC:-}" = mute ]; then
    trap 'echo TERM >>"$LOG/irc.events"; exit 0' TERM
    while :; do sleep 0.1; done
fi
service=mIRC
while [ $# -gt 0 ]; do [ "$1" = --service ] && service=$2; shift; done
# Up a moment late, as a real client is: the launcher has to wait for it. Registered before it
# serves, so that the launcher, which looks for that once the link answers, always finds it.
sleep 0.3
[ "${STANDIN_IRC:-}" = unregistered ] || echo "gridwick-irc: registered as alice" >&2
"$GRIDWICK_LAUNCH_BINDIR/gridwick-link" serve "$service" command >/dev/null &
serve=$!
echo $serve >"$LOG/serve.pid"
trap 'echo TERM >>"$LOG/irc.events"; kill $serve; wait $serve; exit 0' TERM
wait $serve
SH
# The game: records its folder, its Qt platform and whether the IRC client answered when it
# started, then ends with status 7. STANDIN_GAME=hold: runs until SIGTERM.
cat >"$t/bin/gridwick" <<'SH'
#!/bin/sh
# The trap before the pid: the test signals the launcher as soon as the pid is there.
[ "${STANDIN_GAME:-}" = hold ] && trap 'echo TERM >"$LOG/game.events"; exit 143' TERM
pwd >"$LOG/game.cwd"
echo "${QT_QPA_PLATFORM:-}" >"$LOG/game.platform"
sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >"$LOG/game.sigign"
echo $$ >"$LOG/game.pid"
if "$GRIDWICK_LAUNCH_BINDIR/gridwick-link" request "${SERVICE:-mIRC}" command "" >/dev/null 2>&1
then echo served >"$LOG/game.link"; else echo unserved >"$LOG/game.link"; fi
[ -e "$LOG/irc.events" ] && echo "the IRC client was stopped before the game ended" >>"$LOG/game.link"
if [ -f companion.args ]; then echo saved >"$LOG/game.saved"; else echo unsaved >"$LOG/game.saved"; fi
: >GRW.DAT
if [ "${STANDIN_GAME:-}" = hold ]; then
    while :; do sleep 0.1; done
fi
exit 7
SH
# The set-up window and the launcher's boxes: --message TEXT goes into box.txt; --folder DIR
# records its folder and prints the options in $LOG/setup.options, as the window does when
# they have worked. STANDIN_SETUP=cancel: closed, status 1.
cat >"$t/bin/gridwick-setup" <<'SH'
#!/bin/sh
if [ "$1" = --message ]; then
    printf '%s\n' "$2" >>"$LOG/box.txt"
    exit 0
fi
printf '%s\n' "$@" >"$LOG/setup.args"
pwd >"$LOG/setup.cwd"
[ "${STANDIN_SETUP:-}" = cancel ] && exit 1
cat "$LOG/setup.options"
SH
chmod +x "$t/bin/gridwick-irc" "$t/bin/gridwick" "$t/bin/gridwick-setup"

gone() { ! kill -0 "$1" 2>/dev/null; }
# SIGHUP (bit 0) and SIGINT (bit 1) in a SigIgn mask: left to the launcher.
leaves_int_hup() { [ $((0x$(cat "$1") & 3)) -eq 3 ]; }
reset() { rm -f "$t"/log/*; }
launch() { (cd "$t/elsewhere" && "$launcher" 2>"$LOG/launch.err"); }
# Runs the command (quietly) until it succeeds; after 30 s, generous on a loaded machine, fails
# with the words given.
until_true() {
    what=$1
    shift
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ $tries -lt 300 ] || fail "$what"
        sleep 0.1
    done
}
# A client that serves the command topic already (WeeChat, or one started by hand), up before
# the case goes on (30 s at the most, for a loaded machine); stop_outside checks the case left
# it running, then ends it.
serve_outside() {
    "$link" serve mIRC command >/dev/null 2>&1 &
    outside=$!
    until_true "the outside client did not come up" "$link" request mIRC command ""
}
stop_outside() {
    kill -0 "$outside" 2>/dev/null || fail "the outside client was stopped"
    kill "$outside"
    wait "$outside" 2>/dev/null || :
    outside=
}

# ---- Saved options: passed one per line as written, folder entered, client stopped at the end.
export XDG_DATA_HOME=$t/data
mkdir -p "$t/data/gridwick"
printf '%s\n' --server irc.example.net:6697 '# a comment' '' --realname 'Alice  Smith ' \
    --service GameLink --nick alice >"$t/data/gridwick/companion.args"
status=0
SERVICE=GameLink launch || status=$?
[ $status -eq 7 ] || fail "exit status $status, not the game's 7"
printf '%s\n' --server irc.example.net:6697 --realname 'Alice  Smith ' --service GameLink \
    --nick alice | cmp -s - "$LOG/irc.args" || fail "the IRC client got other arguments"
[ "$(cat "$LOG/irc.cwd")" = "$t/data/gridwick" ] || fail "the IRC client ran in $(cat "$LOG/irc.cwd")"
[ "$(cat "$LOG/game.cwd")" = "$t/data/gridwick" ] || fail "the game ran in $(cat "$LOG/game.cwd")"
[ "$(cat "$LOG/game.link")" = served ] || fail "the game started before the IRC client answered"
grep -q -x TERM "$LOG/irc.events" || fail "the IRC client was not sent SIGTERM"
gone "$(cat "$LOG/irc.pid")" || fail "the IRC client still runs"
"$link" request GameLink command "" >/dev/null 2>&1 && fail "the command topic is still served"
[ -z "$(ls -A "$t/elsewhere")" ] || fail "files landed in the launcher's folder"
[ -f "$t/data/gridwick/GRW.DAT" ] || fail "the game's files are not in its folder"
[ ! -e "$LOG/box.txt" ] || fail "a box was shown"
leaves_int_hup "$LOG/irc.sigign" || fail "the IRC client takes SIGINT or SIGHUP itself"
leaves_int_hup "$LOG/game.sigign" || fail "the game takes SIGINT or SIGHUP itself"

# ---- Nothing saved: the folder is made (private) and the set-up window opens there; closed,
# nothing starts.
reset
export XDG_DATA_HOME=$t/fresh/deeper
status=0
STANDIN_SETUP=cancel launch || status=$?
[ $status -ne 0 ] || fail "the set-up window was closed, yet the launcher reports success"
[ -d "$t/fresh/deeper/gridwick" ] || fail "the folder was not created"
[ "$(stat -c %a "$t/fresh/deeper/gridwick")" = 700 ] || fail "the folder is open to others"
printf '%s\n' --folder "$t/fresh/deeper/gridwick" | cmp -s - "$LOG/setup.args" ||
    fail "the set-up window was not opened for the folder"
[ "$(cat "$LOG/setup.cwd")" = "$t/fresh/deeper/gridwick" ] || fail "the set-up window ran elsewhere"
[ ! -e "$LOG/irc.args" ] && [ ! -e "$LOG/game.cwd" ] || fail "something was started"
[ ! -e "$LOG/box.txt" ] || fail "a box was shown after the window was closed"
[ ! -e "$t/fresh/deeper/gridwick/companion.args" ] || fail "options were saved"

# ---- Nothing saved and no desktop for the window: the text says how to set up.
reset
status=0
(unset DISPLAY && launch) || status=$?
[ $status -ne 0 ] || fail "no options saved, yet the launcher reports success"
grep -q -F "$t/fresh/deeper/gridwick/companion.args" "$LOG/launch.err" ||
    fail "the launcher does not say where the options go"
grep -q -e "gridwick-launch --setup" "$LOG/launch.err" || fail "the launcher does not name --setup"
grep -q -e "./run" "$LOG/launch.err" && fail "the launcher speaks of ./run"
[ ! -e "$LOG/irc.args" ] && [ ! -e "$LOG/game.cwd" ] && [ ! -e "$LOG/setup.args" ] ||
    fail "something was started"

# ---- The window's options: the client starts with them, they are saved once it has
# registered, and then the game starts.
reset
printf '%s\n' --server irc.example.net:6697 --tls --nick alice \
    --sasl-user alice --sasl-password-file "$t/fresh/deeper/gridwick/sasl.pass" >"$LOG/setup.options"
status=0
launch || status=$?
[ $status -eq 7 ] || fail "set up: exit status $status, not the game's 7"
cmp -s "$LOG/setup.options" "$LOG/irc.args" || fail "set up: the IRC client got other arguments"
cmp -s "$LOG/setup.options" "$t/fresh/deeper/gridwick/companion.args" ||
    fail "set up: the options were not saved"
[ "$(stat -c %a "$t/fresh/deeper/gridwick/companion.args")" = 600 ] || fail "companion.args is open to others"
[ "$(cat "$LOG/game.saved")" = saved ] || fail "set up: the game started before the options were saved"
[ ! -e "$t/fresh/deeper/gridwick/setup.args" ] || fail "the window's options were left behind"
grep -q "saved in $t/fresh/deeper/gridwick/companion.args" "$LOG/launch.err" ||
    fail "set up: the launcher does not say where it saved the options"

# ---- --setup beside a client that serves the saved options' service already: refused before
# the window opens.
reset
printf '%s\n' --server irc.example.net --nick alice --service GameLink >"$t/fresh/deeper/gridwick/companion.args.beside"
mv "$t/fresh/deeper/gridwick/companion.args" "$t/setup-good.args"
mv "$t/fresh/deeper/gridwick/companion.args.beside" "$t/fresh/deeper/gridwick/companion.args"
"$link" serve GameLink command >/dev/null 2>&1 &
outside=$!
until_true "the outside client did not come up" "$link" request GameLink command ""
status=0
(cd "$t/elsewhere" && "$launcher" --setup 2>"$LOG/launch.err") || status=$?
[ $status -ne 0 ] || fail "--setup beside a serving client, yet success"
grep -q '"GameLink" is already served' "$LOG/launch.err" || fail "--setup does not say the service is taken"
[ ! -e "$LOG/setup.args" ] || fail "--setup opened the window beside a serving client"
kill "$outside"
wait "$outside" 2>/dev/null || :
outside=
mv "$t/setup-good.args" "$t/fresh/deeper/gridwick/companion.args"

# ---- --setup again, with the options saved: the window opens; closed, nothing changes.
reset
cp "$t/fresh/deeper/gridwick/companion.args" "$t/setup-saved.args"
status=0
(cd "$t/elsewhere" && STANDIN_SETUP=cancel "$launcher" --setup 2>"$LOG/launch.err") || status=$?
[ $status -ne 0 ] || fail "--setup closed, yet success"
[ -e "$LOG/setup.args" ] || fail "--setup did not open the window"
cmp -s "$t/setup-saved.args" "$t/fresh/deeper/gridwick/companion.args" || fail "--setup closed changed the options"
[ ! -e "$LOG/irc.args" ] || fail "--setup closed started the client"

# ---- HOME's default data folder when XDG_DATA_HOME is not set.
reset
unset XDG_DATA_HOME
mkdir -p "$t/home"
(HOME=$t/home launch) || :
[ -d "$t/home/.local/share/gridwick" ] || fail "no folder under HOME/.local/share"

# ---- A client that fails at once: the box says so with its words, the game does not start.
reset
export XDG_DATA_HOME=$t/data
status=0
STANDIN_IRC=fail launch || status=$?
[ $status -ne 0 ] || fail "a failed IRC client, yet the launcher reports success"
grep -q "status 2" "$LOG/box.txt" || fail "the box does not give the client's status"
grep -q -F -e "--bogus" "$LOG/box.txt" || fail "the box does not show what the client said"
[ ! -e "$LOG/game.cwd" ] || fail "the game started without its IRC client"

# ---- A client already serving (WeeChat, or one started by hand): the game alone, the client
# left running.
reset
serve_outside
XDG_DATA_HOME=$t/fresh launch || :
[ -e "$LOG/game.cwd" ] || fail "the game did not start beside a running client"
[ ! -e "$LOG/irc.args" ] || fail "a second IRC client was started"
[ "$(cat "$LOG/game.link")" = served ] || fail "the game did not see the running client"
stop_outside

# ---- SIGTERM to the launcher ends the game, then the client.
reset
export XDG_DATA_HOME=$t/data
(cd "$t/elsewhere" && STANDIN_GAME=hold SERVICE=GameLink exec "$launcher" 2>"$LOG/launch.err") &
launched=$!
until_true "the game did not start" test -s "$LOG/game.pid"
kill -TERM "$launched"
wait "$launched" && fail "the launcher reports success after SIGTERM" || :
grep -q -x TERM "$LOG/game.events" || fail "the game was not sent SIGTERM"
grep -q -x TERM "$LOG/irc.events" || fail "the IRC client was not sent SIGTERM"
gone "$(cat "$LOG/irc.pid")" || fail "the IRC client still runs"
gone "$(cat "$LOG/game.pid")" || fail "the game still runs"

# ---- SIGTERM while it still waits for the client: the client is stopped, the game never runs.
reset
(cd "$t/elsewhere" && STANDIN_IRC=mute exec "$launcher" 2>"$LOG/launch.err") &
launched=$!
until_true "the IRC client did not start" test -s "$LOG/irc.pid"
kill -TERM "$launched"
wait "$launched" && fail "the launcher reports success after SIGTERM" || :
until_true "the waiting IRC client was not sent SIGTERM" grep -q -x TERM "$LOG/irc.events"
[ ! -e "$LOG/game.cwd" ] || fail "the game started"

# ---- SIGHUP (a closed terminal) and SIGINT (Ctrl+C) to the launcher: passed on as SIGTERM.
# The launcher runs in the background here, where sh ignores SIGINT: env gives it back.
for sig in HUP INT; do
    reset
    (cd "$t/elsewhere" && STANDIN_GAME=hold SERVICE=GameLink exec env --default-signal=INT \
        "$launcher" 2>"$LOG/launch.err") &
    launched=$!
    until_true "the game did not start ($sig)" test -s "$LOG/game.pid"
    kill -"$sig" "$launched"
    wait "$launched" && fail "the launcher reports success after SIG$sig" || :
    grep -q -x TERM "$LOG/game.events" || fail "SIG$sig: the game was not sent SIGTERM"
    grep -q -x TERM "$LOG/irc.events" || fail "SIG$sig: the IRC client was not sent SIGTERM"
    gone "$(cat "$LOG/game.pid")" || fail "SIG$sig: the game still runs"
done

# ---- --play: the options from the command line, saved once the client has taken them.
play() { (cd "$t/elsewhere" && "$launcher" --play "$@" 2>"$LOG/launch.err"); }
export XDG_DATA_HOME=$t/play
mkdir -p "$t/play/gridwick"
printf '%s\n' --server old.example.net --nick old >"$t/play/gridwick/companion.args"
cp "$t/play/gridwick/companion.args" "$t/old.args"

# Passwords on the command line are refused, never echoed, and nothing starts.
for secret in "--password hunter2" "--sasl-password=hunter2" "--pass hunter2"; do
    reset
    status=0
    # shellcheck disable=SC2086 # the option and its value are two words on purpose
    play --server irc.example.net --nick alice $secret || status=$?
    [ $status -ne 0 ] || fail "$secret: accepted"
    grep -q -e "--password-file" "$LOG/launch.err" || fail "$secret: no word of --password-file"
    grep -q hunter2 "$LOG/launch.err" && fail "$secret: the password was echoed"
    [ ! -e "$LOG/irc.args" ] && [ ! -e "$LOG/game.cwd" ] || fail "$secret: something was started"
    cmp -s "$t/old.args" "$t/play/gridwick/companion.args" || fail "$secret: companion.args changed"
done

# A client that refuses the options: nothing saved.
reset
status=0
STANDIN_IRC=fail play --server irc.example.net --nick alice --bogus || status=$?
[ $status -ne 0 ] || fail "a failed IRC client under --play, yet success"
grep -q -F -e "--bogus" "$LOG/launch.err" || fail "--play does not show what the client said"
cmp -s "$t/old.args" "$t/play/gridwick/companion.args" || fail "refused options were saved"
[ ! -e "$LOG/game.cwd" ] || fail "the game started without its IRC client"

# Accepted: passed and saved as given, file names made absolute; the game starts beside it.
reset
status=0
SERVICE=GameLink play --server irc.example.net:6697 --tls --nick alice --tls-ca certs/ca.pem \
    --password-file=pw.txt --sasl-password-file /abs/sasl --realname 'Alice  Smith ' \
    --service GameLink || status=$?
[ $status -eq 7 ] || fail "--play: exit status $status, not the game's 7"
printf '%s\n' --server irc.example.net:6697 --tls --nick alice --tls-ca "$t/elsewhere/certs/ca.pem" \
    "--password-file=$t/elsewhere/pw.txt" --sasl-password-file /abs/sasl --realname 'Alice  Smith ' \
    --service GameLink >"$t/want.args"
cmp -s "$t/want.args" "$LOG/irc.args" || fail "--play: the IRC client got other arguments"
cmp -s "$t/want.args" "$t/play/gridwick/companion.args" || fail "--play: other options saved"
[ "$(stat -c %a "$t/play/gridwick/companion.args")" = 600 ] || fail "companion.args is open to others"
[ "$(cat "$LOG/game.cwd")" = "$t/play/gridwick" ] || fail "--play: the game ran in $(cat "$LOG/game.cwd")"
[ "$(cat "$LOG/game.link")" = served ] || fail "--play: the game started before the IRC client answered"
grep -q -x TERM "$LOG/irc.events" || fail "--play: the IRC client was not sent SIGTERM"
[ ! -e "$LOG/box.txt" ] || fail "--play showed a box"
# The menu entry now starts with what was saved.
reset
SERVICE=GameLink launch || :
cmp -s "$t/want.args" "$LOG/irc.args" || fail "the menu entry did not use what --play saved"

# The command topic already served: refused with a clear line, nothing started.
reset
serve_outside
cp "$t/play/gridwick/companion.args" "$t/saved.args"
status=0
play --server irc.example.net --nick alice || status=$?
[ $status -ne 0 ] || fail "--play beside a running client reports success"
grep -q 'already served' "$LOG/launch.err" || fail "--play does not say the service is taken"
[ ! -e "$LOG/irc.args" ] && [ ! -e "$LOG/game.cwd" ] || fail "--play started something beside it"
cmp -s "$t/saved.args" "$t/play/gridwick/companion.args" || fail "companion.args changed"
stop_outside

# ---- --play with a client that never registers (a wrong server): the game runs, nothing is
# saved, and the launcher says why.
reset
cp "$t/play/gridwick/companion.args" "$t/saved.args"
status=0
STANDIN_IRC=unregistered play --server irc.example.net:36668 --nick alice || status=$?
[ $status -eq 7 ] || fail "--play unregistered: exit status $status, not the game's 7"
[ -e "$LOG/game.cwd" ] || fail "--play unregistered: the game did not start"
cmp -s "$t/saved.args" "$t/play/gridwick/companion.args" || fail "options that never registered were saved"
grep -q "ended before it registered with the server, so its options were not saved" "$LOG/launch.err" ||
    fail "--play does not say why nothing was saved"

# ---- The folder and the launcher's files made private, saying so; a new log is private.
reset
export XDG_DATA_HOME=$t/open
mkdir -p "$t/open/gridwick"
chmod 755 "$t/open/gridwick"
printf '%s\n' --server irc.example.net --nick alice >"$t/open/gridwick/companion.args"
echo old >"$t/open/gridwick/gridwick-irc.log"
chmod 644 "$t/open/gridwick/companion.args" "$t/open/gridwick/gridwick-irc.log"
launch || :
[ "$(stat -c %a "$t/open/gridwick")" = 700 ] || fail "the open folder was left open"
for f in companion.args gridwick-irc.log; do
    [ "$(stat -c %a "$t/open/gridwick/$f")" = 600 ] || fail "$f was left open"
    grep -q "$t/open/gridwick/$f had mode 0644; it now has mode 0600" "$LOG/launch.err" ||
        fail "the launcher does not say it made $f private"
done
grep -q "$t/open/gridwick had mode 0755; it now has mode 0700" "$LOG/launch.err" ||
    fail "the launcher does not say it made the folder private"
[ -e "$LOG/game.cwd" ] || fail "the game did not start in the tightened folder"
reset
launch || :
grep -q "had mode" "$LOG/launch.err" && fail "modes already private were reported as changed"
rm -f "$t/open/gridwick/gridwick-irc.log"
reset
launch || :
[ "$(stat -c %a "$t/open/gridwick/gridwick-irc.log")" = 600 ] || fail "a new log is open to others"

# ---- A folder that cannot be written: one line, a box from the menu, nothing started.
# Another user's folder needs root to make; a folder that cannot be created needs a user whom
# the folder's permissions bind, so as root both run as nobody.
as_user() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups true; then
        as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    else
        echo "unwritable folder: setpriv cannot borrow another uid here; not tried"
        as_user=
    fi
fi
u=$t/unwritable
mkdir -p "$u/run" "$u/log"
chmod 755 "$t" "$t/bin" "$t/path" "$u"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$u/run" "$u/log"
chmod 700 "$u/run"
chmod 777 "$u/log"
cases="parent"
[ "$(id -u)" -eq 0 ] && cases="parent foreign"
for case in $cases; do
    rm -rf "$u/data" && mkdir -p "$u/data"
    if [ "$case" = parent ]; then
        [ "$(id -u)" -eq 0 ] && chown 65534:65534 "$u/data"
        chmod 555 "$u/data"
        want="Cannot create the folder $u/data/gridwick for the game's files: Permission denied."
    else
        mkdir -m 755 "$u/data/gridwick"
        want="The folder $u/data/gridwick for the game's files belongs to root, not to you"
    fi
    rm -f "$u/log/"*
    status=0
    (cd "$u" && as_user env XDG_DATA_HOME="$u/data" XDG_RUNTIME_DIR="$u/run" LOG="$u/log" \
        "$launcher" 2>"$u/log/launch.err") || status=$?
    [ $status -eq 1 ] || { cat "$u/log/launch.err" >&2; fail "$case: status $status, not 1"; }
    [ "$(wc -l <"$u/log/launch.err")" -eq 1 ] ||
        { cat "$u/log/launch.err" >&2; fail "$case: not one line"; }
    grep -q -F "gridwick-launch: $want" "$u/log/launch.err" ||
        { cat "$u/log/launch.err" >&2; fail "$case: the line does not say what is wrong"; }
    grep -q -F "$want" "$u/log/box.txt" || fail "$case: no box from the menu"
    [ ! -e "$u/log/irc.args" ] && [ ! -e "$u/log/game.cwd" ] && [ ! -e "$u/log/setup.args" ] ||
        fail "$case: something was started"
done
chmod 700 "$t"

# ---- Wayland: the game on XWayland; without an X server, what to install, nothing started.
reset
export XDG_DATA_HOME=$t/data
WAYLAND_DISPLAY=wayland-0 launch || :
[ "$(cat "$LOG/game.platform")" = xcb ] || fail "on Wayland the game was not asked onto X"
reset
status=0
(unset DISPLAY && WAYLAND_DISPLAY=wayland-0 launch) || status=$?
[ $status -eq 1 ] || fail "Wayland without X: status $status"
grep -q "xwayland" "$LOG/launch.err" || fail "Wayland without X: the launcher does not say what to install"
grep -q "xwayland" "$LOG/box.txt" || fail "Wayland without X: no box"
[ ! -e "$LOG/irc.args" ] && [ ! -e "$LOG/game.cwd" ] || fail "Wayland without X: something was started"

# ---- --help and --version, on stdout.
"$launcher" --version | grep -q -x "gridwick-launch [0-9][0-9.]*" || fail "--version"
"$launcher" --help | grep -q -e "--setup" || fail "--help does not name --setup"

echo "launcher: all cases pass"
