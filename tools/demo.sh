#!/usr/bin/env bash
# Two players on one display: a private IRC server on loopback, and for each of "alice" and
# "bob" an IRC client and a game in a login scope (XDG_RUNTIME_DIR) and folder of their own
# (gridwick-demo runs those two and drives or arranges their windows).
#
#   demo.sh BIN_DIR                 on a desktop: you play both sides, bob's windows beside alice's
#   demo.sh BIN_DIR --scripted      a scripted match through the windows on your desktop
#   (no desktop)                    the scripted match under a private Xvfb with openbox
#   demo.sh BIN_DIR --bot           one game for alice against gridwick-bot (desktop only)
#   --keep                          keep the temporary folder (logs, GRW.DAT, GRWLOG.TXT)
#   --screenshots DIR               where the scripted match puts its pictures (default: a new
#                                   folder /tmp/gridwick-demo-shots-*, kept after the demo)
#
# Ctrl+C or the end of both games stops everything started here. The scripted match ends by
# itself, with status 0 when every step was seen.
set -euo pipefail
bin=${1:?usage: demo.sh BIN_DIR [--bot] [--scripted] [--keep] [--screenshots DIR]}
shift
with_bot=no scripted=no keep=no shots=
while [ $# -gt 0 ]; do
    case "$1" in
    --bot) with_bot=yes ;;
    --scripted) scripted=yes ;;
    --keep) keep=yes ;;
    --screenshots) shots=${2:?--screenshots needs a folder}; shift ;;
    *) echo "demo: unknown option '$1'" >&2; exit 2 ;;
    esac
    shift
done

display_args=()
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    if [ "$with_bot" = yes ]; then
        echo "demo: --bot needs a desktop to play on (DISPLAY is unset)" >&2
        exit 1
    fi
    scripted=yes # under gridwick-demo's own Xvfb
elif [ -n "${DISPLAY:-}" ]; then
    display_args=(--display "$DISPLAY") # an X desktop, or XWayland on a Wayland one
else
    echo "demo: this Wayland desktop has no XWayland (DISPLAY is unset); the demo moves and drives X windows" >&2
    exit 1
fi

work=$(mktemp -d /tmp/gridwick-demo-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "$keep" = yes ]; then echo "demo: the folders are kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Qt asks the session bus for a few desktop services. Each player's programs run with a
# XDG_RUNTIME_DIR of their own, where the login's bus socket is not, so they are given the
# login's bus by its address. With no bus in reach (a server, a container) libdbus would start
# one through dbus-launch where dbus-x11 is installed, and that daemon would outlive the demo:
# there the demo starts a private bus of its own, stopped with the rest.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    if [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    else
        dbus-daemon --session --nofork --print-address=3 3>"$work/bus.address" 2>"$work/bus.log" &
        pids+=($!)
        for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.1; done
        [ -s "$work/bus.address" ] || { cat "$work/bus.log" >&2; echo "demo: the private session bus did not start" >&2; exit 1; }
        DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address")
        export DBUS_SESSION_BUS_ADDRESS
    fi
fi

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port below the kernel's ephemeral range (32768 and up), from a random start so that two
# demos (or a demo and the tests) rarely try the same one. Between the check and the server's
# bind another program can still take it: then the server exits and the next port is tried.
port=$((20000 + RANDOM % 12000))
for attempt in 1 2 3 4 5; do
    while port_in_use "$port"; do port=$((port + 1)); done
    cat >"$work/ngircd.conf" <<CONF
[Global]
Name = irc.gridwick.demo
Info = IRC Gridwick demo server
AdminInfo1 = IRC Gridwick demo
AdminInfo2 = loopback only
AdminEMail = nobody@localhost
Listen = 127.0.0.1
Ports = $port
PidFile = $work/ngircd.pid
[Options]
PAM = no
Ident = no
DNS = no
CONF
    ngircd -n -f "$work/ngircd.conf" >"$work/ngircd.log" 2>&1 &
    server=$!
    # Listening is what its log says, not a connection: that could reach whoever took the port.
    for _ in $(seq 100); do
        grep -q "listening on \\[127.0.0.1\\]:$port" "$work/ngircd.log" && break
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q "listening on \\[127.0.0.1\\]:$port" "$work/ngircd.log"; then
        pids+=("$server")
        break
    fi
    kill "$server" 2>/dev/null || :
    wait "$server" 2>/dev/null || :
    [ "$attempt" -lt 5 ] || { cat "$work/ngircd.log" >&2; echo "demo: the IRC server did not start" >&2; exit 1; }
    port=$((port + 1))
done

if [ "$with_bot" = yes ]; then
    "$bin/gridwick-bot" --server "127.0.0.1:$port" --nick gwbot 2>"$work/bot.log" &
    pids+=($!)
    mkdir -m 700 "$work/alice-run"
    mkdir "$work/alice"
    XDG_RUNTIME_DIR="$work/alice-run" "$bin/gridwick-irc" --server "127.0.0.1:$port" \
        --nick alice 2>"$work/alice-irc.log" &
    pids+=($!)
    (cd "$work/alice" && XDG_RUNTIME_DIR="$work/alice-run" exec "$bin/gridwick") &
    pids+=($!)
    game=$!
    cat <<TEXT
A game for alice is starting, and gridwick-bot as "gwbot" on a private IRC server (port $port).
  1. In the "Start Up" box press OK (the IRC client's link name is "mIRC").
  2. Choose Menu > New Session and ask for gwbot: it accepts at once.
  3. Choose New Game: the bot plays X and moves first. Chat "score" or "help" to it.
Logs: $work (removed when the demo ends unless --keep). Press Ctrl+C to stop everything.
TEXT
    wait "$game" 2>/dev/null || true
    exit 0
fi

demo_args=(--server "127.0.0.1:$port" --work "$work" "${display_args[@]}")
if [ "$scripted" = yes ]; then
    [ -n "$shots" ] || shots=$(mktemp -d /tmp/gridwick-demo-shots-XXXXXX)
    mkdir -p "$shots"
    demo_args+=(--scripted --screenshots "$shots")
    echo "A scripted match between alice and bob on a private IRC server (port $port)."
    echo "Screenshots after each step go to $shots (kept after the demo)."
    echo "Folders: $work (removed when the demo ends unless --keep)."
else
    cat <<TEXT
Two games are starting, one for alice and one for bob, on a private IRC server (port $port);
bob's windows are moved to the right of alice's.
  1. In each "Start Up" box press OK (the IRC client's link name is "mIRC").
  2. In one game choose Menu > New Session and ask for the other nick (alice or bob).
  3. Accept in the other game, then play and chat. "Done" ends a game.
Folders: $work (removed when the demo ends unless --keep). Press Ctrl+C to stop everything.
TEXT
fi
# In the background, so that Ctrl+C reaches the trap at once rather than after the match.
"$bin/gridwick-demo" "${demo_args[@]}" &
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
if [ "$status" -ne 0 ] && [ "$keep" = no ]; then
    echo "demo: --keep keeps the folders, with what each program printed (NICK-irc.log, NICK-game.log)"
fi
exit "$status"
