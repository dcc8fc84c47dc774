#!/usr/bin/env python3
"""check_layers.py on small planted trees: each case adds one file with one include to a
tree that holds a header in every layer, and expects the check to pass or to name the file,
the line and the rule."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), '..', '..', 'tools', 'layers', 'check_layers.py')

HEADERS = ['src/link/link.h', 'src/platform/seam.h', 'tools/xdrive/xdrive.h',
           'src/bridge/channel.h', 'src/state/state.h',
           'src/game/board.h', 'src/chat/log.h', 'src/appearance/palette.h', 'src/help/about.h',
           'src/session/dispatcher.h', 'src/app/settings.h', 'companion/proto/ctcp.h',
           'companion/auth/scram.h', 'companion/net/irc_client.h', 'companion/options.h']

# (case, file planted, include line, allowed?, the rule named when not)
CASES = [
    ('bridge uses the link', 'src/bridge/x.cpp', '"link/link.h"', True, None),
    ('bridge uses the window helpers', 'src/bridge/x.cpp', '"platform/seam.h"', True, None),
    ('the link uses the window helpers, its sibling', 'src/link/x.cpp', '"platform/seam.h"',
     False, 'src/link (level 0) may include only src/link (its own folder)'),
    ('the window helpers use the link, their sibling', 'src/platform/x.h', '"link/link.h"',
     False, 'src/platform (level 0) may include only src/platform (its own folder)'),
    ('own folder', 'src/bridge/x.cpp', '"bridge/channel.h"', True, None),
    ('beside the file', 'src/bridge/x.cpp', '"channel.h"', True, None),
    ('platform uses bridge', 'src/platform/x.cpp', '"bridge/channel.h"', False,
     'src/platform (level 0) may include only src/platform (its own folder)'),
    ('bridge uses the settings', 'src/bridge/x.cpp', '"app/settings.h"', False,
     'src/bridge (level 1) may include only'),
    ('game uses the state', 'src/game/x.cpp', '"state/state.h"', True, None),
    ('game uses chat, its sibling', 'src/game/x.h', '"chat/log.h"', False,
     'src/game (level 3) may include only'),
    ('help uses appearance, its sibling', 'src/help/x.cpp', '"appearance/palette.h"', False,
     'src/help (level 3)'),
    ('state uses the dispatcher', 'src/state/x.cpp', '"session/dispatcher.h"', False,
     'src/state (level 2)'),
    ('state uses game', 'src/state/x.cpp', '"game/board.h"', False,
     'src/state (level 2)'),
    ('dispatcher uses the state', 'src/session/x.cpp', '"state/state.h"', True, None),
    ('dispatcher uses chat', 'src/session/x.cpp', '"chat/log.h"', True, None),
    ('dispatcher uses the settings', 'src/session/x.cpp', '"app/settings.h"', False,
     'src/session (level 4)'),
    ('app uses everything below', 'src/app/x.cpp', '"session/dispatcher.h"', True, None),
    ('companion uses the link', 'companion/x.cpp', '"link/link.h"', True, None),
    ('the IRC client uses the window helpers', 'companion/net/x.cpp', '"platform/seam.h"',
     False, 'companion/net may include only'),
    ('the program uses the window helpers', 'companion/x.cpp', '"platform/seam.h"', False,
     'companion may include only src/link, companion'),
    ('the bot uses the window helpers', 'bot/x.cpp', '"platform/seam.h"', False,
     'bot may include only src/link'),
    ('gridwick-link uses the window helpers', 'tools/gridwick_link_main.cpp',
     '"platform/seam.h"', False, 'tools/gridwick_link_main.cpp may include only src/link'),
    ('the X driver uses the window helpers', 'tools/xdrive/x.cpp', '"platform/seam.h"', True,
     None),
    ('state uses the window', 'src/state/x.h', '"app/settings.h"', False, 'src/state (level 2)'),
    ('companion uses itself', 'companion/x.cpp', '"companion/proto/ctcp.h"', True, None),
    ('the connection uses the protocol rules', 'companion/net/x.cpp', '"companion/proto/ctcp.h"',
     True, None),
    ('the connection uses the login pieces', 'companion/net/x.cpp', '"companion/auth/scram.h"',
     True, None),
    ('the program uses the connection', 'companion/x.cpp', '"companion/net/irc_client.h"', True,
     None),
    ('the protocol rules use the connection', 'companion/proto/x.cpp',
     '"companion/net/irc_client.h"', False, 'companion/proto may include only'),
    ('the protocol rules use the login pieces', 'companion/proto/x.h', '"companion/auth/scram.h"',
     False, 'companion/proto may include only'),
    ('the login pieces use the connection', 'companion/auth/x.cpp',
     '"companion/net/irc_client.h"', False, 'companion/auth may include only'),
    ('the connection uses the command line', 'companion/net/x.cpp', '"companion/options.h"',
     False, 'companion/net may include only'),
    ('companion uses bridge', 'companion/x.cpp', '"bridge/channel.h"', False,
     'companion may include only src/link, companion'),
    ('companion uses the settings by the root', 'companion/x.cpp', '"src/app/settings.h"', False,
     'companion may include only'),
    ('tools use the app', 'tools/x.cpp', '"app/settings.h"', True, None),
    ('tests use anything', 'tests/x/tst.cpp', '"bridge/channel.h"', True, None),
    ('not ours', 'src/bridge/x.cpp', '"x.moc"', True, None),
    ('a folder in no layer', 'src/newthing/x.cpp', '"link/link.h"', False,
     'its folder is in no layer'),
]


class TestCheckLayers(unittest.TestCase):
    def run_on(self, tree):
        return subprocess.run([sys.executable, CHECKER, tree], capture_output=True, text=True)

    def plant(self, tree, path, text):
        full = os.path.join(tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)

    def test_cases(self):
        for name, path, include, ok, rule in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tree:
                for header in HEADERS:
                    self.plant(tree, header, '#pragma once\n')
                self.plant(tree, 'src/bridge/x.moc', '\n')
                self.assertEqual(self.run_on(tree).returncode, 0)
                # The include on line 3, after a comment and a system include.
                self.plant(tree, path, f'// planted\n#include <QString>\n#include {include}\n')
                result = self.run_on(tree)
                if ok:
                    self.assertEqual((result.returncode, result.stdout), (0, ''))
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    line = 1 if rule == 'its folder is in no layer' else 3
                    self.assertTrue(result.stdout.startswith(f'{path}:{line}: '), result.stdout)
                    self.assertIn(rule, result.stdout)

    def test_unreadable_table(self):
        with tempfile.TemporaryDirectory() as tree:
            self.plant(tree, 'table.txt', 'src/link zero\n')
            result = subprocess.run(
                [sys.executable, CHECKER, tree, os.path.join(tree, 'table.txt')],
                capture_output=True, text=True)
            self.assertEqual(result.returncode, 2)
            self.assertIn('table.txt:1', result.stderr)


if __name__ == '__main__':
    unittest.main()
