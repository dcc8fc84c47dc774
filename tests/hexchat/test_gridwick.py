"""The HexChat plugin as HexChat loads it (the assembled gridwick.py in GRIDWICK_SCRIPT_DIR),
without HexChat: the shared test vectors of every companion, run through its Core as HexChat
hands it a line, the command topic served from its own thread, and the pacing and its order.
What it shares with the WeeChat script is tested in tests/python/test_common.py, which runs
against this file too."""

import os
import socket
import stat
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import script_under_test  # noqa: E402

g = script_under_test.load("hexchat")
import vector_cases  # noqa: E402


class SharedVectors(vector_cases.VectorCases, unittest.TestCase):
    def setUp(self):
        # HexChat hands a plugin each line decoded with the network's charset (UTF-8, U+FFFD
        # for bytes that are not).
        self.adapter = vector_cases.CoreAdapter(g, host_decodes_utf8=True)

    def test_the_plugin_loads_without_hexchat(self):
        self.assertIsNone(g.hexchat)
        self.assertEqual(g.__module_name__, "gridwick")


def frame(op, seq, *fields):
    return g.encode_frame(op, seq, list(fields))


class CommandTopicThread(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "gridwick-link")
        self.threads = []

    def tearDown(self):
        for t in self.threads:
            t.stop()
        self.tmp.cleanup()

    def serve(self, service="mIRC"):
        t = g.CommandThread(self.folder, service)
        self.threads.append(t)
        return t, t.start()

    def client(self):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(10)
        self.addCleanup(c.close)
        c.connect(os.path.join(self.folder, "mirc"))
        return c

    @staticmethod
    def exchange(sock, data, replies):
        sock.sendall(data)
        reader, got = g.FrameReader(), []
        while len(got) < replies:
            chunk = sock.recv(65536)
            if not chunk:
                break
            frames, error = reader.feed(chunk)
            assert error is None, error
            got += frames
        return got

    def test_answered_at_once_and_handed_over_in_order(self):
        t, error = self.serve()
        self.assertIsNone(error)
        self.assertEqual(stat.S_IMODE(os.lstat(self.folder).st_mode), 0o700)
        c = self.client()
        # Nobody takes the lines from the queue: the game still gets its answers at once.
        got = self.exchange(c, frame(g.CONNECT, 1, "1", "Command")
                            + frame(g.POKE, 2, "", "/ctcp bob GRK GAME")
                            + frame(g.POKE, 3, "", "/ctcp bob GRD  x ")
                            + frame(g.REQUEST, 4, ""), 6)
        self.assertEqual(got, [(g.ACK, 1, []), (g.TAKEN, 2, []), (g.ACK, 2, []),
                               (g.TAKEN, 3, []), (g.ACK, 3, []),
                               (g.DATA, 4, ["/ctcp bob GRD  x "])])
        self.assertEqual([t.lines.get(timeout=5), t.lines.get(timeout=5)],
                         ["/ctcp bob GRK GAME", "/ctcp bob GRD  x "])

    def test_thirteen_conversations_and_a_bad_one(self):
        t, _ = self.serve()
        clients = [self.client() for _ in range(13)]
        for i, c in enumerate(clients):
            self.assertEqual(self.exchange(c, frame(g.CONNECT, i, "1", "command"), 1),
                             [(g.ACK, i, [])])
        bad = self.client()
        bad.sendall(frame(g.POKE, 1, "", "/grwNICK"))  # before CONNECT
        self.assertEqual(bad.recv(100), b"")
        self.assertEqual(self.exchange(clients[0], frame(g.REQUEST, 9, ""), 1),
                         [(g.DATA, 9, [""])])
        self.assertTrue(t.lines.empty())

    def test_live_refused_stale_replaced_stop_removes(self):
        os.mkdir(self.folder, 0o700)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(self.folder, "mirc"))
        stale.close()
        first, error = self.serve()
        self.assertIsNone(error)
        _, error = self.serve("MIRC")
        self.assertIn("already served", error)
        first.stop()
        self.assertFalse(os.path.exists(os.path.join(self.folder, "mirc")))

    def test_open_folder_refused(self):
        os.mkdir(self.folder, 0o755)
        os.chmod(self.folder, 0o755)
        _, error = self.serve()
        self.assertIn("open to other users", error)


class Pacing(unittest.TestCase):
    def pair(self, key, data):
        return g.Unit("bob", key, [["PRIVMSG bob :\x01GRK %s\x01" % key,
                                    "PRIVMSG bob :\x01GRD %s\x01" % data]])

    @staticmethod
    def datas(groups):
        return [grp[1].split("GRD ")[1].rstrip("\x01") for grp in groups]

    def test_hexchats_cost_and_the_order(self):
        clock = vector_cases.Clock()
        q = g.PacedQueue(clock=clock)
        self.assertEqual(q.cost("PRIVMSG bob :" + "x" * 100), 2)
        self.assertEqual(q.cost("PRIVMSG bob :" + "x" * 400), 5)
        for i in (1, 2, 3):
            q.push(self.pair("MESSAGE", "c%d" % i))
        self.assertEqual(self.datas(q.take_due()), ["c1"])  # a move pair's room kept
        q.push(self.pair("GAME", "TSC"))
        self.assertEqual(self.datas(q.take_due()), ["TSC"])  # goes at once, ahead of c2
        q.push(self.pair("ENDS", "bob"))
        q.push(self.pair("GAME", "MSC"))
        clock.now += 8
        self.assertEqual(self.datas(q.take_due()), ["c2"])  # ENDS keeps MSC behind the chat
        clock.now += 4
        self.assertEqual(self.datas(q.take_due()), ["c3", "bob"])
        self.assertEqual(q.wait_time(), 4)  # until a move pair's cost is free again
        clock.now += 4
        self.assertEqual(self.datas(q.take_due()), ["MSC"])
        self.assertIsNone(q.wait_time())

    def test_net_throttle_off_paces_nothing(self):
        q = g.PacedQueue(clock=vector_cases.Clock())
        q.set_paced(False)
        for i in range(30):
            q.push(self.pair("MESSAGE", str(i)))
        self.assertEqual(len(q.take_due()), 30)


class FakeContext:
    def __init__(self, **info):
        self.info = info
        self.commands = []

    def get_info(self, name):
        return self.info.get(name)

    def command(self, text):
        self.commands.append(text)

    def prnt(self, text):
        pass


class FakeTab:
    def __init__(self, context, flags):
        self.type, self.context, self.flags = 1, context, flags


class FakeHexchat:
    """What the plugin asks of HexChat about its tabs: one server tab, its flags as HexChat
    keeps them (1: connected, 8: the welcome and MOTD are over)."""

    def __init__(self, tabs):
        self.tabs = tabs

    def get_list(self, name):
        return list(self.tabs) if name == "channels" else []

    def get_pluginpref(self, name):
        return None

    def get_prefs(self, name):
        return {"net_throttle": 0, "irc_user_name": "bob", "irc_nick1": "bob"}.get(name)

    def prnt(self, text):
        pass


class SendingWaitsForTheWelcome(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        runtime = mock.patch.dict(os.environ, {"XDG_RUNTIME_DIR": tmp.name})
        runtime.start()
        self.addCleanup(runtime.stop)
        self.server = FakeContext(server="irc.test", network="gw", nick="bob")
        self.tab = FakeTab(self.server, 1 | 2)
        g.hexchat = FakeHexchat([self.tab])
        self.addCleanup(setattr, g, "hexchat", None)
        self.host = g.Gridwick()

    def test_pairs_queued_while_registering_go_once_welcomed(self):
        # Connected but still registering: a line now would be refused (451) and lost.
        self.host.send(g.Unit("alice", "GAME", [["PRIVMSG alice :\x01GRK GAME\x01",
                                                 "PRIVMSG alice :\x01GRD TSL\x01"]]))
        self.host.tick()
        self.assertEqual(self.server.commands, [])
        self.tab.flags = 1 | 8
        self.host.tick()
        self.assertEqual(self.server.commands,
                         ["QUOTE PRIVMSG alice :\x01GRK GAME\x01\r\n"
                          "PRIVMSG alice :\x01GRD TSL\x01"])


if __name__ == "__main__":
    unittest.main()
