"""The HexChat plugin's pure parts under plain python3: the shared test vectors of every
companion, the link's frames, the command topic served from its own thread, the pacing and
its order, and the partner watch. No HexChat needed."""

import os
import queue
import select
import socket
import stat
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("GRIDWICK_SCRIPT_DIR",
                                  os.path.join(HERE, "..", "..", "companion", "hexchat")))
sys.path.insert(0, os.path.join(HERE, "..", "vectors"))
import gridwick as g  # noqa: E402
import vector_cases  # noqa: E402


def events(actions):
    out = []
    for a in actions:
        if a[0] == "send":
            unit = a[1]
            out.append(vector_cases.unit_event(unit.target, unit.key, unit.groups))
        elif a[0] == "deliver":
            _, n, (nick, key, data) = a
            out.append({"deliver": n, "nick": nick, "key": key, "data": data})
        elif a[0] == "report":
            out.append(vector_cases.reason_event(a[1].code))
    return out


def limits_of(given):
    return g.RelayLimits(given.get("nick", 30), given.get("user", 10), given.get("host", 63))


class Adapter:
    # HexChat hands a plugin each line decoded with the network's charset (UTF-8, U+FFFD for
    # bytes that are not).
    host_decodes_utf8 = True

    def parse(self, line):
        got = g.parse_command(line)
        kind = got[0]
        if kind == "ctcp":
            return {"kind": kind, "nick": got[1], "word": got[2], "rest": got[3]}
        if kind == "door":
            return {"kind": kind, "value": got[1]}
        if kind == "refused":
            assert "\n" not in got[1].text and "\r" not in got[1].text
            return {"kind": kind, "code": got[1].code, "target": got[2], "word": got[3]}
        return {"kind": kind}

    def budget(self, limits):
        return g.max_ctcp_text_bytes(limits_of(limits), "bob", "GRD")

    def outbound(self, limits):
        core = g.Core()
        ctx = {"own_nick": "alice", "connected": True, "limits": limits_of(limits)}

        class Sender:
            def line(self, line):
                return events(core.command_line(line, ctx))

        return Sender()

    def inbound(self, own_nick, nicklen, clock):
        core = g.Core(clock=clock)
        ctx = {"own_nick": own_nick, "nicklen": nicklen, "casemapping": "rfc1459",
               "connected": True, "limits": g.RelayLimits()}

        class Receiver:
            def line(self, raw):
                hidden, actions = core.irc_line(raw.decode("utf-8", "replace"), ctx)
                return hidden, events(actions)

            def game(self, line):
                return events(core.command_line(line, ctx))

            def taken(self, n):
                return events(core.taken(n))

            def acked(self, n):
                return events(core.acked(n))

            def failed(self, n):
                return events(core.failed(n))

        return Receiver()


class SharedVectors(vector_cases.VectorCases, unittest.TestCase):
    def setUp(self):
        self.adapter = Adapter()

    def test_the_plugin_loads_without_hexchat(self):
        self.assertIsNone(g.hexchat)
        self.assertEqual(g.__module_name__, "gridwick")


def frame(op, seq, *fields):
    return g.encode_frame(op, seq, list(fields))


class Frames(unittest.TestCase):
    def test_worked_example_bytes(self):
        table = [
            (frame(g.CONNECT, 1, "1", "BOARD"),
             "00 00 00 13 01 00 00 00 01 00 00 00 01 31 00 00 00 05 42 4f 41 52 44"),
            (frame(g.POKE, 2, "DATA1", "TSC"),
             "00 00 00 15 02 00 00 00 02 00 00 00 05 44 41 54 41 31 00 00 00 03 54 53 43"),
            (frame(g.ACK, 2), "00 00 00 05 81 00 00 00 02"),
            (frame(g.NACK, 3, "no such item"),
             "00 00 00 15 82 00 00 00 03 00 00 00 0c 6e 6f 20 73 75 63 68 20 69 74 65 6d"),
        ]
        for got, want in table:
            self.assertEqual(got, bytes.fromhex(want))

    def test_round_trip_one_byte_at_a_time(self):
        texts = ["", " trailing  ", "\ufeffbom kept", "Grüße 日本語 🎲", "x" * 70000]
        stream = b"".join(frame(g.POKE, i, "", t[:g.max_poke_text("")])
                          for i, t in enumerate(texts))
        reader, got = g.FrameReader(), []
        for b in stream:
            frames, error = reader.feed(bytes([b]))
            self.assertIsNone(error)
            got += frames
        self.assertEqual([f[2][1] for f in got], [t[:g.max_poke_text("")] for t in texts])

    def test_bad_frames(self):
        def raw(op, *fields, extra=b""):
            body = struct.pack(">BI", op, 1)
            for f in fields:
                body += struct.pack(">I", len(f)) + f
            body += extra
            return struct.pack(">I", len(body)) + body

        cases = {
            "length below 5": struct.pack(">I", 4),
            "length above 65536": struct.pack(">I", 65537),
            "unknown op on its fifth byte": struct.pack(">I", 100) + b"\x07",
            "field past the end": struct.pack(">I", 12) + b"\x03\x00\x00\x00\x01"
            + struct.pack(">I", 5) + b"abc",
            "bytes left over": raw(g.ACK, extra=b"\x00"),
            "overlong UTF-8": raw(g.REQUEST, b"\xc0\xaf"),
            "surrogate": raw(g.REQUEST, b"\xed\xa0\x80"),
        }
        for name, data in cases.items():
            with self.subTest(name):
                frames, error = g.FrameReader().feed(data)
                self.assertEqual(frames, [])
                self.assertIsNotNone(error)


class Clusters(unittest.TestCase):
    def test_clusters(self):
        table = [
            ("ab", [1, 2]),
            ("e\u0301x", [2, 3]),
            ("\U0001F468\u200d\U0001F469\u200d\U0001F467", [5]),
            ("\U0001F44D\U0001F3FD!", [2, 3]),
            ("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EC", [2, 4, 5]),
            ("\u1100\u1161\u11a8\uac00", [3, 4]),  # conjoining jamo, then a syllable
            ("\u0915\u093f", [2]),  # a vowel sign (Mc) stays with its consonant
        ]
        for text, ends in table:
            with self.subTest(text=text):
                self.assertEqual(g.cluster_ends(text), ends)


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
        q = g.OutQueue(clock=clock)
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
        q = g.OutQueue(clock=vector_cases.Clock())
        q.set_paced(False)
        for i in range(30):
            q.push(self.pair("MESSAGE", str(i)))
        self.assertEqual(len(q.take_due()), 30)


class Watch(unittest.TestCase):
    def test_seen_then_gone_once(self):
        clock = vector_cases.Clock()
        core = g.Core(clock=clock)
        ctx = {"own_nick": "bob", "connected": True, "limits": g.RelayLimits()}
        self.assertEqual(core.command_line("/%grwdoor = alice", ctx), [("ison", "alice")])
        self.assertEqual(core.ison_answer("alice", [], "rfc1459"), [])  # never seen
        self.assertEqual(core.ison_answer("alice", ["ALICE"], "rfc1459"), [])
        self.assertEqual(core.tick(), [])
        clock.now += 30
        self.assertEqual(core.tick(), [("ison", "alice")])
        got = events(core.ison_answer("alice", [], "rfc1459"))
        self.assertEqual(got, [{"deliver": 1, "nick": "alice", "key": "ENDS", "data": "alice"}])
        self.assertEqual(core.ison_answer("alice", [], "rfc1459"), [])  # once
        self.assertEqual(core.watch.connected(), [("ison", "alice")])
        self.assertEqual(core.ison_answer("alice", [], "rfc1459"), [])  # after reconnecting


if __name__ == "__main__":
    unittest.main()
