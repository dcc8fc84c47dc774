#!/usr/bin/env bash
# ./run setup, run twice: the second time, with every package installed (held ones count),
# it says in one line that nothing was needed, and installs nothing.
#     check_setup.sh RUN
set -u
run=${1:?usage: check_setup.sh RUN}
out=$("$run" setup 2>&1) || { echo "$out"; echo "FAIL: the first ./run setup failed"; exit 1; }
out=$("$run" setup 2>&1) || { echo "$out"; echo "FAIL: the second ./run setup failed"; exit 1; }
echo "$out"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || { echo "FAIL: more than one line"; exit 1; }
printf '%s\n' "$out" | grep -q '^setup: nothing to install ([0-9]* packages already installed)$' ||
    { echo "FAIL: not the one line saying nothing was needed"; exit 1; }
