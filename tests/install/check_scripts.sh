#!/bin/sh
# The scripts for IRC clients as a user finds them in share/gridwick/ (installed, or unpacked
# from the package): whole files, readable by all, not programs, one in each client's folder;
# the two in Python as the build made them, each loading on its own without its client.
#     check_scripts.sh SHARE_GRIDWICK_DIR
set -eu
dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

for client in weechat irssi hexchat; do
    [ "$(ls -A "$dir/$client")" = "$(ls -A "$dir/$client" | grep -x 'gridwick\.p[ly]')" ] &&
        [ "$(ls -A "$dir/$client" | wc -l)" -eq 1 ] ||
        fail "share/gridwick/$client holds $(ls -A "$dir/$client" | tr '\n' ' '), not one script"
done
for script in weechat/gridwick.py hexchat/gridwick.py; do
    # Isolated: nothing beside it or on a path may stand in for a part the file lacks; and it
    # writes no byte code next to it.
    python3 -I -B - "$dir/$script" <<'PY' || fail "share/gridwick/$script does not load on its own"
import importlib.util, sys
spec = importlib.util.spec_from_file_location("gridwick", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
missing = [n for n in ("Core", "ScriptHost", "Gridwick", "main") if not hasattr(module, n)]
assert not missing, missing
PY
done
perl -c "$dir/irssi/gridwick.pl" >/dev/null 2>&1 || fail "the irssi script is not valid Perl"
for script in weechat/gridwick.py irssi/gridwick.pl hexchat/gridwick.py; do
    mode=$(stat -c %a "$dir/$script")
    [ "$mode" = 644 ] || fail "share/gridwick/$script has mode $mode, not 644"
done
