#!/usr/bin/env bash
# Two players on one desktop: a private IRC server on loopback, and for each of "alice" and
# "bob" an IRC client and a game in a login scope (XDG_RUNTIME_DIR) and folder of their own.
# With --bot: one game for alice, and gridwick-bot as "gwbot" to play against.
set -euo pipefail
bin=${1:?usage: demo.sh BIN_DIR [--bot]}
with_bot=no
if [ "${2:-}" = "--bot" ]; then with_bot=yes; fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "demo: no desktop here (DISPLAY is unset); run it in a graphical session" >&2
    exit 1
fi

work=$(mktemp -d /tmp/gridwick-demo-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=16667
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
pids+=($!)
for _ in $(seq 50); do port_in_use "$port" && break; sleep 0.1; done
port_in_use "$port" || { cat "$work/ngircd.log" >&2; echo "demo: the IRC server did not start" >&2; exit 1; }

players="alice bob"
if [ "$with_bot" = yes ]; then
    players=alice
    "$bin/gridwick-bot" --server "127.0.0.1:$port" --nick gwbot 2>"$work/bot.log" &
    pids+=($!)
fi

for nick in $players; do
    mkdir -m 700 "$work/$nick-run"
    mkdir "$work/$nick"
    XDG_RUNTIME_DIR="$work/$nick-run" "$bin/gridwick-irc" --server "127.0.0.1:$port" \
        --nick "$nick" 2>"$work/$nick-irc.log" &
    pids+=($!)
    (cd "$work/$nick" && XDG_RUNTIME_DIR="$work/$nick-run" exec "$bin/gridwick") &
    pids+=($!)
done

if [ "$with_bot" = yes ]; then
    cat <<TEXT
A game for alice is starting, and gridwick-bot as "gwbot" on a private IRC server (port $port).
  1. In the "Start Up" box press OK (the IRC client's link name is "mIRC").
  2. Choose Menu > New Session and ask for gwbot: it accepts at once.
  3. Choose New Game: the bot plays X and moves first. Chat "score" or "help" to it.
Logs: $work (removed when the demo ends). Press Ctrl+C to stop everything.
TEXT
    wait "${pids[3]}" 2>/dev/null || true
    exit 0
fi

cat <<TEXT
Two games are starting, one for alice and one for bob, on a private IRC server (port $port).
  1. In each "Start Up" box press OK (the IRC client's link name is "mIRC").
  2. In one game choose Menu > New Session and ask for the other nick (alice or bob).
  3. Accept in the other game, then play and chat. "Done" ends a game.
Logs: $work (removed when the demo ends). Press Ctrl+C to stop everything.
TEXT
wait "${pids[2]}" "${pids[4]}" 2>/dev/null || true
