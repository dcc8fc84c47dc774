#!/usr/bin/env bash
# ./run demo without a desktop, end to end: the scripted match under the demo's own Xvfb ends
# by itself with status 0, every step has its picture, the temporary folder is gone and
# nothing it started is left running. Then the same interrupted with SIGINT mid-match, as
# Ctrl+C in a terminal sends it to the whole process group. Both run as on a server: no
# desktop and no session bus, where dbus-launch (dbus-x11) would start a bus daemon for any
# program that asks for one.
set -u
bin=${1:?usage: check_demo.sh BIN_DIR DEMO_SH}
demo=${2:?usage: check_demo.sh BIN_DIR DEMO_SH}
for tool in Xvfb openbox xdotool ngircd dbus-run-session dbus-launch; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (./run setup)"; exit 77; }
done

scratch=$(mktemp -d)
trap '[ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
# A login scope without the user's bus socket in it.
mkdir -m 700 "$scratch/run"
export XDG_RUNTIME_DIR=$scratch/run
fail() { echo "FAIL: $*"; [ -f "$scratch/out" ] && cat "$scratch/out"; exit 1; }

# Every process the demo starts inherits this variable: find what is left by it.
mark="gridwick-demo-check-$$-$RANDOM"
left_running() {
    local p
    for p in /proc/[0-9]*; do
        { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "GRIDWICK_DEMO_CHECK=$mark" &&
            echo "$(basename "$p") $({ tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)"
    done
}
work_folder() { sed -n 's/^Folders: \(\/tmp\/gridwick-demo-[^ ]*\) .*/\1/p' "$scratch/out" | head -n 1; }

# ---- The whole match.
mkdir "$scratch/shots"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS GRIDWICK_DEMO_CHECK="$mark" \
    bash "$demo" "$bin" --screenshots "$scratch/shots" >"$scratch/out" 2>&1 </dev/null
status=$?
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
grep -q '^gridwick-demo: every step seen' "$scratch/out" || fail "no 'every step seen' line"
steps=$(grep -c '^step [0-9]*: ' "$scratch/out")
[ "$steps" -ge 18 ] || fail "only $steps steps"
pictures=$(find "$scratch/shots" -name 'demo-*.png' | wc -l)
[ "$pictures" -eq "$steps" ] || fail "$pictures pictures for $steps steps"
for f in "$scratch/shots"/demo-*.png; do
    [ "$(head -c 8 "$f" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$f is no PNG"
    # Both games' windows side by side (until the first has ended): wider than two start-up
    # boxes of 267 px.
    case "$f" in *-done.png) continue ;; esac
    width=$(od -An -tu1 -j16 -N4 "$f" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
    [ "$width" -ge 540 ] || fail "$f is $width px wide: not both windows"
done
work=$(work_folder)
[ -n "$work" ] || fail "the demo did not say where its folders are"
[ ! -e "$work" ] || fail "the temporary folder $work is still there"
left=$(left_running)
[ -z "$left" ] || fail "left running: $left"
echo "whole match: $steps steps seen, $pictures pictures"

# ---- Interrupted: SIGINT to the demo's whole process group once the session is open.
: >"$scratch/out"
# Job control: the demo gets a process group of its own with SIGINT not ignored, as a
# terminal's foreground job has.
set -m
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS GRIDWICK_DEMO_CHECK="$mark" \
    bash "$demo" "$bin" --screenshots "$scratch/shots2" >"$scratch/out" 2>&1 </dev/null &
group=$!
set +m
for _ in $(seq 1200); do
    grep -q '^step 6: ' "$scratch/out" && break
    kill -0 "$group" 2>/dev/null || break
    sleep 0.1
done
grep -q '^step 6: ' "$scratch/out" || fail "the interrupted run did not reach step 6"
kill -INT -- "-$group"
wait "$group"
status=$?
[ "$status" -eq 130 ] || fail "an interrupted demo ended with status $status, not 130"
grep -q '^gridwick-demo: interrupted, stopping' "$scratch/out" || fail "gridwick-demo did not hear the SIGINT"
grep -q 'every step seen' "$scratch/out" && fail "an interrupted demo saw every step"
work=$(work_folder)
[ -n "$work" ] && [ ! -e "$work" ] || fail "the temporary folder '$work' is still there"
left=$(left_running)
[ -z "$left" ] || fail "left running after SIGINT: $left"
echo "interrupted: status $status, nothing left"
