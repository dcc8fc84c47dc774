#!/usr/bin/env python3
"""Which Debian packages hold the programs a test run started, and does ./run setup install them?

    test_programs.py TRACE TEST_LOG --packages "PKG..." --own DIR [--own DIR...]

TRACE is what `strace -f -e trace=execve -o TRACE` wrote while the tests ran: one line per
execve (PID, the call, its result), a call that another process interrupted split into
"<unfinished ...>" and "<... execve resumed>". Every program started with success counts, and
so does the interpreter named by the "#!" line of a script that is still there. Programs
under an --own folder (the build and source trees) and in the temporary folders are the
project's own or the tests' stand-ins; programs outside the system's folders (/usr, /bin,
/sbin, /lib, /opt) belong to no package and are listed only. Each other program is looked
up with `dpkg-query -S` (as started, its real path, and both sides of Debian's merged /usr)
and passes when its package is part of every Debian system (Essential, or Priority required)
or is one that setup installs: a package of --packages or, as apt installs those without
recommends, one of their Depends and Pre-Depends, all the way down.

TEST_LOG is CTest's log of the same run: a test that skipped because a program "is not
installed" hides that program from the trace, so such a skip fails the check too, however
the test itself counted it.

Exit status 0 when every program passes, 1 otherwise; the table goes to stdout, the faults to
stderr, one line each.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

SYSTEM_PREFIXES = ("/usr/", "/bin/", "/sbin/", "/lib", "/opt/")
CALL = re.compile(r'^(\d+) +execve(?:at)?\((?:[^,]*, )?"((?:[^"\\]|\\.)*)"(.*)$')
RESUMED = re.compile(r'^(\d+) +<\.\.\. execve(?:at)? resumed>(.*)$')
RESULT = re.compile(r'\) += (-?\d+)')
# "SKIP   : tst_x::initTestCase() Xvfb is not installed (./run setup)" from QtTest, and
# "SKIP: xdotool is not installed" from the shell tests.
SKIPPED = re.compile(r'^SKIP\s*:.*\bnot installed\b')


def unescape(text):
    """strace's C-style escapes back to the bytes of the path."""
    return (
        text.encode("latin-1", "backslashreplace")
        .decode("unicode_escape")
        .encode("latin-1")
        .decode("utf-8", "surrogateescape")
    )


def started(trace_lines):
    """{path: first argv seen} of every execve that succeeded."""
    found, pending = {}, {}

    def settle(path, rest):
        m = RESULT.search(rest)
        if m and m.group(1) == "0":
            argv = re.findall(r'"((?:[^"\\]|\\.)*)"', rest.split("]", 1)[0])
            found.setdefault(path, " ".join(argv)[:100])

    for line in trace_lines:
        line = line.rstrip("\n")
        m = CALL.match(line)
        if m:
            pid, path, rest = m.group(1), unescape(m.group(2)), m.group(3)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = (path, rest)
            else:
                settle(path, rest)
            continue
        m = RESUMED.match(line)
        if m and m.group(1) in pending:
            path, rest = pending.pop(m.group(1))
            settle(path, rest + m.group(2))
    return found


def interpreter(path):
    """The program a "#!" line names, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return None
    if not head.startswith(b"#!"):
        return None
    words = head[2:].split(b"\n", 1)[0].split()
    return os.fsdecode(words[0]) if words else None


def candidates(path):
    """The names dpkg may know the program by."""
    names = []
    for p in (path, os.path.realpath(path)):
        names.append(p)
        # Merged /usr: the file may be registered under /bin, /sbin or /lib, or the reverse.
        for a, b in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"), ("/usr/lib/", "/lib/")):
            if p.startswith(a):
                names.append(b + p[len(a):])
            elif p.startswith(b):
                names.append(a + p[len(b):])
    return list(dict.fromkeys(names))


def owners(paths):
    """{path: [package...]} for every path some installed package holds."""
    if not paths:
        return {}
    out = subprocess.run(
        ["dpkg-query", "-S", *paths], capture_output=True, text=True, errors="replace"
    ).stdout
    held = {}
    for line in out.splitlines():
        if line.startswith("diversion by") or ": " not in line:
            continue
        pkgs, path = line.split(": ", 1)
        for pkg in pkgs.split(", "):
            held.setdefault(path, []).append(pkg.split(":")[0])
    return held


def installed_packages():
    """{package: (essential or required, [dependency groups], [provided names])} of dpkg."""
    out = subprocess.run(
        [
            "dpkg-query",
            "-W",
            "-f=${db:Status-Status}\t${Package}\t${Essential} ${Priority}\t"
            "${Pre-Depends}, ${Depends}\t${Provides}\n",
        ],
        capture_output=True,
        text=True,
    ).stdout
    name_of = lambda word: re.split(r"[\s(:]", word.strip(), 1)[0]
    db = {}
    for line in out.splitlines():
        status, name, flags, depends, provides = (line.split("\t") + [""] * 5)[:5]
        if status != "installed":
            continue
        groups = [
            [name_of(alt) for alt in group.split("|") if name_of(alt)]
            for group in depends.split(",")
            if group.strip()
        ]
        db[name] = (
            flags.split()[:1] == ["yes"] or flags.endswith(" required"),
            groups,
            [name_of(p) for p in provides.split(",") if name_of(p)],
        )
    return db


def brought_in(listed, db):
    """{package: the listed package whose dependencies bring it} for what setup installs: the
    listed packages and, as apt installs them without recommends, their Depends and
    Pre-Depends, every installed alternative and provider of a virtual package followed."""
    providers = {}
    for name, (_, _, provides) in db.items():
        for virtual in provides:
            providers.setdefault(virtual, []).append(name)
    via = {p: p for p in listed if p in db}
    todo = list(via)
    while todo:
        pkg = todo.pop()
        for group in db[pkg][1]:
            for alt in group:
                for dep in [alt] * (alt in db) + providers.get(alt, []):
                    if dep not in via:
                        via[dep] = via[pkg]
                        todo.append(dep)
    return via


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trace")
    ap.add_argument("test_log")
    ap.add_argument("--packages", required=True, help="./run setup's package list")
    ap.add_argument("--own", action="append", default=[], help="a folder of our own")
    args = ap.parse_args()

    listed = set(args.packages.split())
    own = [os.path.realpath(d).rstrip("/") + "/" for d in args.own]
    temp = {os.path.realpath(d).rstrip("/") + "/" for d in ("/tmp", tempfile.gettempdir())}
    ours = own + sorted(temp)
    with open(args.trace, encoding="utf-8", errors="surrogateescape") as f:
        programs = started(f)
    for path in list(programs):
        shebang = interpreter(path)
        if shebang and shebang not in programs:
            programs[shebang] = "(the interpreter of %s)" % path

    judged, outside = {}, []
    for path in sorted(programs):
        real = os.path.realpath(path)
        if any(real.startswith(d) or path.startswith(d) for d in ours):
            continue
        if path.startswith(SYSTEM_PREFIXES):
            judged[path] = candidates(path)
        else:
            outside.append(path)

    held = owners(sorted({c for names in judged.values() for c in names}))
    db = installed_packages()
    via = brought_in(listed, db)
    faults = []
    rows = []
    for path, names in judged.items():
        pkgs = list(dict.fromkeys(p for n in names for p in held.get(n, [])))
        if not pkgs:
            faults.append(
                "%s (%s): no installed package holds it; ./run setup must install the "
                "package that does" % (path, programs[path])
            )
            continue
        base = [p for p in pkgs if p in db and db[p][0]]
        setup = [p for p in pkgs if p in via]
        if base:
            rows.append((path, base[0], "base system"))
        elif setup:
            p = setup[0]
            rows.append((path, p, "listed" if via[p] == p else "through " + via[p]))
        else:
            faults.append(
                "%s (%s) is in %s, which ./run setup does not install: add it to run's "
                "package list" % (path, programs[path], " or ".join(pkgs))
            )
            rows.append((path, pkgs[0], "NOT INSTALLED BY SETUP"))

    try:
        with open(args.test_log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if SKIPPED.match(line.strip()):
                    faults.append("a test skipped after ./run setup: " + line.strip())
    except OSError as e:
        faults.append("cannot read the test log %s: %s" % (args.test_log, e))

    for path, pkg, why in rows:
        print("  %-40s %-28s %s" % (path, pkg, why))
    for path in outside:
        print("  %-40s %-28s %s" % (path, "-", "outside the system folders, not checked"))
    sys.stdout.flush()
    for fault in faults:
        print("test-programs: " + fault, file=sys.stderr)
    sys.stderr.flush()
    n, m = len(rows), len({r[1] for r in rows})
    print(
        "test-programs: %d program%s from %d package%s started by the tests%s"
        % (
            n,
            "" if n == 1 else "s",
            m,
            "" if m == 1 else "s",
            ", each installed by ./run setup" if not faults else "; %d faults" % len(faults),
        )
    )
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
