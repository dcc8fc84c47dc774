#!/usr/bin/env python3
"""tools/test_programs.py against traces written here: which programs pass, which fail and
why, with the real dpkg database of this machine (./run setup has installed cmake, xvfb and
with it x11-xkb-utils)."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/test_programs.py")


def execve(pid, path, result="= 0"):
    return '%d execve("%s", ["%s", "-x"], 0x7ffc /* 9 vars */) %s\n' % (
        pid, path, os.path.basename(path), result)


class TestProgramsCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.own = os.path.join(self.dir.name, "src")
        os.mkdir(self.own)
        self.log = os.path.join(self.dir.name, "LastTest.log")
        with open(self.log, "w") as f:
            f.write("PASS   : tst_x::case()\n")

    def tearDown(self):
        self.dir.cleanup()

    def run_check(self, trace, packages, log=None):
        path = os.path.join(self.dir.name, "trace")
        with open(path, "w") as f:
            f.write(trace)
        return subprocess.run(
            [sys.executable, CHECK, path, log or self.log, "--packages", packages,
             "--own", self.own],
            capture_output=True, text=True)

    def test_verdicts(self):
        cmake, xkbcomp, sed = "/usr/bin/cmake", "/usr/bin/xkbcomp", "/usr/bin/sed"
        rows = [
            # trace, packages, passes, words in the output
            (execve(1, cmake), "cmake", True, ["cmake", "listed"]),
            (execve(1, cmake), "xvfb", False, ["/usr/bin/cmake", "cmake, which ./run setup"]),
            (execve(1, xkbcomp), "cmake xvfb", True, ["x11-xkb-utils", "through xvfb"]),
            (execve(1, xkbcomp), "cmake", False, ["x11-xkb-utils, which ./run setup"]),
            (execve(1, sed), "", True, ["sed", "base system"]),
            # A failed start is no start.
            (execve(1, cmake, "= -1 ENOENT (No such file or directory)"), "", True, []),
            # Interrupted by another process's line, then resumed: still counted.
            (execve(1, cmake).replace(" = 0", " <unfinished ...>") + execve(2, sed)
             + "1 <... execve resumed>)            = 0\n", "", False, ["/usr/bin/cmake"]),
            (execve(1, "/usr/bin/gridwick-no-such-program"), "cmake", False,
             ["no installed package holds it"]),
            # Our own programs and the temporary stand-ins are no package's.
            (execve(1, "/tmp/standin/gridwick-irc") + execve(2, self.own + "/bin/tool"), "",
             True, []),
        ]
        for trace, packages, passes, words in rows:
            with self.subTest(trace=trace, packages=packages):
                r = self.run_check(trace, packages)
                self.assertEqual(r.returncode == 0, passes, r.stdout + r.stderr)
                for word in words:
                    self.assertIn(word, r.stdout + r.stderr)

    def test_interpreter_of_a_script_counts(self):
        script = os.path.join(self.own, "tool.sh")
        with open(script, "w") as f:
            f.write("#!/usr/bin/xkbcomp -w 1\n")
        r = self.run_check(execve(1, script), "cmake")
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("x11-xkb-utils", r.stderr)
        self.assertIn("the interpreter of " + script, r.stderr)
        self.assertEqual(self.run_check(execve(1, script), "xvfb").returncode, 0)

    def test_skip_for_a_missing_program_fails(self):
        rows = [
            ("SKIP   : tst_x::initTestCase() Xvfb is not installed (./run setup)\n", False),
            ("SKIP: xdotool is not installed (./run setup)\n", False),
            ("SKIP   : tst_x::case() needs root to borrow another uid\n", True),
        ]
        for line, passes in rows:
            with self.subTest(line=line):
                with open(self.log, "w") as f:
                    f.write(line)
                r = self.run_check(execve(1, "/usr/bin/sed"), "")
                self.assertEqual(r.returncode == 0, passes, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
