"""The WeeChat script as WeeChat loads it (the assembled gridwick.py in GRIDWICK_SCRIPT_DIR),
without WeeChat: the shared test vectors of every companion, run through its Core as the
script runs a raw line. What it shares with the HexChat plugin is tested in
tests/python/test_common.py, which runs against this file too."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import script_under_test  # noqa: E402

g = script_under_test.load("weechat")
import vector_cases  # noqa: E402


class SharedVectors(vector_cases.VectorCases, unittest.TestCase):
    def setUp(self):
        # The script reads the raw line (irc_in_privmsg): each part UTF-8 when it is valid,
        # else Latin-1.
        self.adapter = vector_cases.CoreAdapter(g, host_decodes_utf8=False)

    def test_the_script_loads_without_weechat(self):
        self.assertIsNone(g.weechat)
        self.assertEqual(g.SCRIPT_NAME, "gridwick")


if __name__ == "__main__":
    unittest.main()
