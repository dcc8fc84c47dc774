"""The part the Python scripts share (companion/python/gridwick_common.py), tested in the
script a client loads: GRIDWICK_SCRIPT_DIR names the folder of one assembled gridwick.py
(the WeeChat script's or the HexChat plugin's), and the tests run once for each. Frames,
names, command lines, pairing and the queue's order out, pairing and delivery order in, the
partner watch, and the command topic's server on a select() loop; no client needed."""

import os
import socket
import stat
import struct
import tempfile
import unittest

import script_under_test

g = script_under_test.load("weechat")
from vector_cases import Clock, core_events as events  # noqa: E402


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

    def test_round_trip_fed_one_byte_at_a_time(self):
        texts = ["", " trailing  ", "\ufeffbom kept", "Grüße 日本語 🎲", "x" * 70000]
        stream = b"".join(frame(g.POKE, i, "", t[:g.max_poke_text("")])
                          for i, t in enumerate(texts))
        reader, got = g.FrameReader(), []
        for b in stream:
            frames, error = reader.feed(bytes([b]))
            self.assertIsNone(error)
            got += frames
        self.assertEqual([f[2][1] for f in got], [t[:g.max_poke_text("")] for t in texts])
        self.assertEqual([f[1] for f in got], list(range(len(texts))))

    def test_bad_frames(self):
        overlong = b"\xc0\xaf"
        surrogate = b"\xed\xa0\x80"
        above = b"\xf4\x90\x80\x80"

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
            "field length missing": struct.pack(">I", 7) + b"\x03\x00\x00\x00\x01\x00\x00",
            "field past the end": struct.pack(">I", 12) + b"\x03\x00\x00\x00\x01"
            + struct.pack(">I", 5) + b"abc",
            "bytes left over": raw(g.ACK, extra=b"\x00"),
            "overlong UTF-8": raw(g.REQUEST, overlong),
            "surrogate": raw(g.REQUEST, surrogate),
            "above U+10FFFF": raw(g.REQUEST, above),
            "two fields for REQUEST": raw(g.REQUEST, b"a", b"b"),
        }
        for name, data in cases.items():
            with self.subTest(name):
                frames, error = g.FrameReader().feed(data)
                self.assertEqual(frames, [])
                self.assertIsNotNone(error)

    def test_good_frames_before_a_bad_one_are_kept(self):
        frames, error = g.FrameReader().feed(frame(g.REQUEST, 5, "") + struct.pack(">I", 2))
        self.assertEqual(frames, [(g.REQUEST, 5, [""])])
        self.assertIsNotNone(error)

    def test_largest_poke(self):
        self.assertEqual(g.max_poke_text("DATA1"), 65518)
        self.assertEqual(g.max_poke_text(""), 65523)
        g.encode_frame(g.POKE, 1, ["", "x" * 65523])
        with self.assertRaises(ValueError):
            g.encode_frame(g.POKE, 1, ["", "x" * 65524])


class Names(unittest.TestCase):
    def test_service_names(self):
        for name, ok in [("mIRC", True), ("my irc", True), ("", False), (".", False),
                         ("..", False), ("a/b", False), ("x" * 64, True), ("x" * 65, False),
                         ("caf\u00e9", False), ("tab\there", False)]:
            with self.subTest(name):
                self.assertEqual(g.valid_service(name), ok)

    def test_socket_file_is_folded_ascii_only(self):
        self.assertEqual(g.socket_path("/f", "Grw32"), "/f/grw32")
        self.assertEqual(g.socket_path("/f", "mIRC"), "/f/mirc")
        self.assertEqual(g.fold("[A-Z]~"), "[a-z]~")
        self.assertIsNone(g.socket_path("/" + "d" * 100, "service"))

    def test_folder_follows_xdg_runtime_dir(self):
        old = os.environ.get("XDG_RUNTIME_DIR")
        try:
            os.environ["XDG_RUNTIME_DIR"] = "/run/user/77"
            self.assertEqual(g.link_folder(), "/run/user/77/gridwick-link")
            os.environ["XDG_RUNTIME_DIR"] = ""
            self.assertEqual(g.link_folder(), "/tmp/gridwick-link-%d" % os.geteuid())
        finally:
            if old is None:
                os.environ.pop("XDG_RUNTIME_DIR", None)
            else:
                os.environ["XDG_RUNTIME_DIR"] = old


class CommandLines(unittest.TestCase):
    def test_table(self):
        table = [
            ("/ctcp bob GRK GAME", ("ctcp", "bob", "GRK", "GAME")),
            ("/ctcp bob GRD ", ("ctcp", "bob", "GRD", "")),
            ("/ctcp bob GRD", ("ctcp", "bob", "GRD", None)),
            ("/ctcp bob GRD  two  blanks ", ("ctcp", "bob", "GRD", " two  blanks ")),
            ("/ctcp bob GRD /quit ;x", ("ctcp", "bob", "GRD", "/quit ;x")),
            ("/ctcp bob GRD Grüße 🎲", ("ctcp", "bob", "GRD", "Grüße 🎲")),
            ("/grwNICK", ("nick",)),
            ("/%grwdoor = open", ("door", "open")),
            ("/%grwdoor = closed", ("door", "closed")),
            ("/%grwdoor = ", ("door", "")),
            ("/%grwdoor =", ("door", "")),
            ("/%grwdoor = bob", ("door", "bob")),
            ("/%grwdoor =x", ("unknown",)),
            ("/grwnick", ("unknown",)),
            ("/msg bob hi", ("unknown",)),
            ("", ("unknown",)),
        ]
        for line, want in table:
            with self.subTest(line):
                self.assertEqual(g.parse_command(line), want)

    def test_refusals_name_their_pair(self):
        table = [
            ("/ctcp bob GRD a\rb", "bob", "GRD"),
            ("/ctcp bob GRD a\nb", "bob", "GRD"),
            ("/ctcp bob GRK A\0", "bob", "GRK"),
            ("/ctcp bob GRD \x01ACTION x", "bob", "GRD"),
            ("/ctcp  GRK GAME", "", ""),
            ("/ctcp #chan GRK GAME", "", ""),
            ("/ctcp 9bob GRK GAME", "", ""),
            ("/ctcp bob", "", ""),
            ("/ctcp bob  x", "bob", ""),
            ("/%grwdoor = a\nb", "", ""),
        ]
        for line, target, word in table:
            with self.subTest(line=line):
                got = g.parse_command(line)
                self.assertEqual(got[0], "refused")
                self.assertEqual(got[2:], (target, word))
                self.assertNotIn("\n", got[1])
                self.assertNotIn("\r", got[1])

    def test_nicks(self):
        for nick, ok in [("bob", True), ("b-9", True), ("[x]`_^{|}\\", True), ("9x", False),
                         ("-x", False), ("a b", False), ("a,b", False), ("#c", False),
                         ("a!b", False), ("x" * 64, True), ("x" * 65, False), ("", False),
                         ("bö", False)]:
            with self.subTest(nick):
                self.assertEqual(g.is_valid_nick(nick), ok)


def wire(unit):
    return unit.lines() if unit else None


class Outbound(unittest.TestCase):
    def test_nested_senders_complete_inner_first(self):
        p = g.OutPairer()
        got = [p.add("bob", w, r) for w, r in
               [("GRK", "GAME"), ("GRK", "MESSAGE"), ("GRD", "text"), ("GRD", "START")]]
        self.assertEqual([wire(u) for u, _ in got], [
            None, None,
            ["PRIVMSG bob :\x01GRK MESSAGE\x01", "PRIVMSG bob :\x01GRD text\x01"],
            ["PRIVMSG bob :\x01GRK GAME\x01", "PRIVMSG bob :\x01GRD START\x01"]])
        self.assertEqual(p.held, [])

    def test_keys_to_different_nicks_do_not_cross(self):
        p = g.OutPairer()
        p.add("bob", "GRK", "GAME")
        p.add("carol", "GRK", "MESSAGE")
        unit, _ = p.add("bob", "GRD", "TSC")
        self.assertEqual(wire(unit)[0], "PRIVMSG bob :\x01GRK GAME\x01")

    def test_data_forms(self):
        for rest, line in [("", "\x01GRD \x01"), (None, "\x01GRD\x01"),
                           ("  a  ", "\x01GRD   a  \x01")]:
            p = g.OutPairer()
            p.add("bob", "GRK", "MESSAGE")
            unit, _ = p.add("bob", "GRD", rest)
            self.assertEqual(wire(unit)[1], "PRIVMSG bob :" + line)

    def test_data_without_key_is_not_sent(self):
        unit, why = g.OutPairer().add("bob", "GRD", "TSC")
        self.assertIsNone(unit)
        self.assertEqual(len(why), 1)

    def test_refused_key_line_takes_its_data_line(self):
        p = g.OutPairer()
        p.add("bob", "GRK", "GAME")          # an older key that must stay
        p.refuse("bob", "GRK")               # "/ctcp bob GRK A\r" refused
        unit, _ = p.add("bob", "GRD", "x")   # its data line: dropped, not paired with GAME
        self.assertIsNone(unit)
        unit, _ = p.add("bob", "GRD", "TSC")
        self.assertEqual(wire(unit)[0], "PRIVMSG bob :\x01GRK GAME\x01")

    def test_refused_data_line_drops_its_key(self):
        p = g.OutPairer()
        p.add("bob", "GRK", "MESSAGE")
        self.assertEqual(len(p.refuse("bob", "GRD")), 1)
        self.assertEqual(p.held, [])

    def test_held_keys_are_bounded(self):
        p = g.OutPairer(max_held=3)
        reasons = []
        for i in range(5):
            reasons += p.add("bob", "GRK", "K%d" % i)[1]
        self.assertEqual(len(p.held), 3)
        self.assertEqual(len(reasons), 2)
        self.assertEqual(wire(p.add("bob", "GRD", "x")[0])[0], "PRIVMSG bob :\x01GRK K4\x01")

    def test_long_chat_is_split_into_whole_pairs(self):
        limits = g.RelayLimits()
        budget = g.max_ctcp_text_bytes(limits, "bob", "GRD")
        for text in ["word " * 300, "ü" * 700, "🎲" * 300, "e\u0301" * 400, "x" * budget]:
            with self.subTest(text=text[:8]):
                p = g.OutPairer(limits)
                p.add("bob", "GRK", "MESSAGE")
                unit, why = p.add("bob", "GRD", text)
                self.assertEqual(why, [])
                pieces = []
                for key_line, data_line in unit.groups:
                    self.assertEqual(key_line, "PRIVMSG bob :\x01GRK MESSAGE\x01")
                    piece = data_line[len("PRIVMSG bob :\x01GRD "):-1]
                    self.assertLessEqual(len(piece.encode("utf-8")), budget)
                    # the server's relay of it fits in 512 bytes
                    relayed = ":%s!~%s@%s %s\r\n" % ("n" * 30, "u" * 9, "h" * 63, data_line)
                    self.assertLessEqual(len(relayed.encode("utf-8")), 512)
                    pieces.append(piece)
                self.assertEqual("".join(pieces), text)
                if "\u0301" in text:
                    self.assertTrue(all(not p.startswith("\u0301") for p in pieces))

    def test_other_keys_too_long_are_refused(self):
        p = g.OutPairer()
        p.add("bob", "GRK", "GAME")
        unit, why = p.add("bob", "GRD", "x" * 600)
        self.assertIsNone(unit)
        self.assertEqual(len(why), 1)

    def test_move_goes_ahead_of_chat(self):
        # Not past another key, not past another move; chat keeps its order, and a long line
        # may be passed between two of its pairs.
        def unit(key, pairs=1):
            return g.Unit("bob", key, [[key + "-k%d" % i, key + "-d%d" % i] for i in range(pairs)])
        for pushed, order in [(["MESSAGE", "MESSAGE", "GAME"], ["GAME", "MESSAGE", "MESSAGE"]),
                              (["ENDS", "MESSAGE", "GAME"], ["ENDS", "GAME", "MESSAGE"]),
                              (["MESSAGE", "ENDS", "MESSAGE", "GAME"],
                               ["MESSAGE", "ENDS", "GAME", "MESSAGE"]),
                              (["MESSAGE", "GAME", "MESSAGE", "GAME"],
                               ["GAME", "GAME", "MESSAGE", "MESSAGE"]),
                              (["REQUESTS", "GAME"], ["REQUESTS", "GAME"])]:
            with self.subTest(pushed=pushed):
                q = g.OutQueue()
                for key in pushed:
                    self.assertIsNone(q.push(unit(key)))
                self.assertEqual([u.key for u in q.take_all()], order)
        q = g.OutQueue()
        q.push(unit("MESSAGE", 3))
        self.assertEqual(q.take_pair().lines(), ["MESSAGE-k0", "MESSAGE-d0"])
        q.push(unit("GAME"))
        self.assertEqual(q.take_pair().lines(), ["GAME-k0", "GAME-d0"])
        self.assertEqual(q.take_pair().lines(), ["MESSAGE-k1", "MESSAGE-d1"])
        self.assertEqual(q.take_pair().lines(), ["MESSAGE-k2", "MESSAGE-d2"])
        self.assertIsNone(q.take_pair())

    def test_queue_drops_oldest_whole(self):
        q = g.OutQueue(max_units=2)
        units = [g.Unit("bob", "K%d" % i, [["a", "b"]]) for i in range(3)]
        self.assertIsNone(q.push(units[0]))
        self.assertIsNone(q.push(units[1]))
        self.assertIn("K0", q.push(units[2]))
        self.assertEqual([u.key for u in q.take_all()], ["K1", "K2"])


class Received(unittest.TestCase):
    def test_each_part_decoded_on_its_own(self):
        line = b":J\xf6rg!u@h PRIVMSG bob :\x01GRD Gr\xc3\xbc\xc3\x9fe\x01\r\n"
        source, command, params = g.parse_irc_line(line)
        self.assertEqual(source, "Jörg!u@h")            # Latin-1
        self.assertEqual(params[1], "\x01GRD Grüße\x01")  # UTF-8
        self.assertEqual(command, "PRIVMSG")

    def test_tags_blanks_and_trailing(self):
        self.assertEqual(g.parse_irc_line("@time=x :a!b@c privmsg  bob :\x01GRD  x \x01"),
                         ("a!b@c", "PRIVMSG", ["bob", "\x01GRD  x \x01"]))
        self.assertEqual(g.parse_irc_line("PRIVMSG bob :x"), (None, "PRIVMSG", ["bob", "x"]))

    def test_ctcp(self):
        for text, want in [("\x01GRD\x01", ("GRD", None)), ("\x01GRD \x01", ("GRD", "")),
                           ("\x01GRK GAME", ("GRK", "GAME")), ("\x01GRD a\x01b", ("GRD", "a")),
                           ("GRK x", None), ("\x01\x01", None)]:
            with self.subTest(text):
                self.assertEqual(g.parse_ctcp(text), want)

    def test_sources(self):
        for source, nick in [("alice!a@h", "alice"), ("alice", "alice"),
                             ("irc.example.net", None), (None, None), ("!a@h", None),
                             ("al\x03ice!a@h", None), ("alice!a\x02@h", None),
                             ("x" * 31 + "!a@h", None), ("x" * 30 + "!a@h", "x" * 30)]:
            with self.subTest(source=source):
                got, why = g.source_nick(source, 30)
                self.assertEqual(got, nick)
                self.assertEqual(why is None, nick is not None)

    def test_casemapping(self):
        self.assertEqual(g.irc_lower("Bob[x]~"), "bob{x}^")
        self.assertEqual(g.irc_lower("Bob[x]~", "ascii"), "bob[x]~")
        self.assertEqual(g.irc_lower("Bob[x]~", "strict-rfc1459"), "bob{x}~")

    def test_visible(self):
        self.assertEqual(g.visible("a\x03" "4red\x02\x1b[2J\x7f\x85z"),
                         "a\\x034red\\x02\\x1b[2J\\x7f\\x85z")

    def test_visible_cuts_only_what_is_past_the_limit(self):
        for text, shown in [("x" * 160, "x" * 160),
                            ("x" * 161, "x" * 160 + "..."),
                            ("\x01" * 160, "\\x01" * 160),
                            ("\x01" * 161, "\\x01" * 160 + "...")]:
            with self.subTest(length=len(text), first=text[0]):
                self.assertEqual(g.visible(text), shown)

    def test_source_nick(self):
        for source, nick, why in [
                ("alice!a@home", "alice", None),
                (None, None, "no source prefix"),
                ("irc.example.net", None, "from a server (irc.example.net)"),
                ("!a@home", None, "empty nick in the source !a@home"),
                ("alice!a\x03" "4@home", None,
                 "control characters in the source alice!a\\x034@home"),
                ("alice!a@ho\x85me", None, "control characters in the source alice!a@ho\\x85me"),
                ("alice!a b@home", None, "control characters in the source alice!a b@home")]:
            with self.subTest(source=source):
                self.assertEqual(g.source_nick(source, 30), (nick, why))


class InPairing(unittest.TestCase):
    def test_pairs_by_whole_source(self):
        p = g.InPairer()
        p.receive("alice!a@home", "GRK", "GAME")
        self.assertIsNone(p.receive("alice!a@elsewhere", "GRD", "TSC")[0])
        self.assertEqual(p.receive("alice!a@home", "GRD", "TSC")[0], ("GAME", "TSC"))

    def test_empty_data_and_newer_key(self):
        p = g.InPairer()
        p.receive("a!b@c", "GRK", "OLD")
        _, why = p.receive("a!b@c", "GRK", "MESSAGE")
        self.assertEqual(len(why), 1)
        self.assertEqual(p.receive("a!b@c", "GRD", None)[0], ("MESSAGE", ""))
        self.assertEqual(p.receive("a!b@c", "GRD", "x"), (None, [
            "data from a!b@c without a key: dropped"]))

    def test_held_key_lives_at_least_sixty_seconds(self):
        clock = Clock()
        p = g.InPairer(clock=clock)
        p.receive("a!b@c", "GRK", "GAME")
        clock.now += 59.9
        self.assertEqual(p.receive("a!b@c", "GRD", "TSC")[0], ("GAME", "TSC"))
        p.receive("a!b@c", "GRK", "GAME")
        clock.now += 60
        message, why = p.receive("a!b@c", "GRD", "TSC")
        self.assertIsNone(message)
        self.assertEqual(len(why), 2)  # forgotten, then a lone data

    def test_a_flood_of_sources_cannot_evict_a_fresh_key(self):
        clock = Clock()
        p = g.InPairer(max_sources=4, clock=clock)
        p.receive("peer!p@h", "GRK", "GAME")
        for i in range(10):
            _, why = p.receive("x%d!x@h" % i, "GRK", "MESSAGE")
        self.assertEqual(len(p.keys), 4)
        self.assertTrue(why and "dropped" in why[-1])
        self.assertEqual(p.receive("peer!p@h", "GRD", "TSC")[0], ("GAME", "TSC"))
        clock.now += 61  # the flood's keys have had their time
        p.receive("late!l@h", "GRK", "ENDS")
        self.assertEqual(list(p.keys), ["late!l@h"])


class Delivery(unittest.TestCase):
    def test_fifth_waits_for_a_free_buffer(self):
        s = g.Scheduler()
        msgs = [("alice", "MESSAGE", "m%d" % i) for i in range(1, 6)]
        actions = []
        for m in msgs:
            actions += s.peer_message(m)
        self.assertEqual(actions, [("deliver", 1, msgs[0])])
        for n in (1, 2, 3):
            self.assertEqual(s.taken(n), [("deliver", n + 1, msgs[n])])
        self.assertEqual(s.taken(4), [])  # all four busy
        self.assertEqual(len(s.queue), 1)
        self.assertEqual(s.acked(4), [("deliver", 4, msgs[4])])

    def test_next_only_after_taken(self):
        s = g.Scheduler()
        s.peer_message(("a", "K", "1"))
        self.assertEqual(s.peer_message(("a", "K", "2")), [])
        self.assertEqual(s.taken(1), [("deliver", 2, ("a", "K", "2"))])

    def test_door(self):
        s = g.Scheduler()
        s.peer_message(("a", "K", "1"))
        s.peer_message(("a", "K", "2"))
        actions = s.set_door("closed")
        self.assertEqual([a[0] for a in actions], ["drop"])
        self.assertEqual(s.peer_message(("a", "K", "3"))[0][0], "drop")
        s.taken(1)
        self.assertEqual(s.own_message(("bob", "NICK", "bob")),
                         [("deliver", 2, ("bob", "NICK", "bob"))])
        s.set_door("bob")
        self.assertEqual(s.acked(2), [])
        self.assertFalse(s.door_closed)

    def test_a_peers_nick_key_is_refused(self):
        # Only the script tells the game its nick; a peer's key NICK would rewrite it.
        reason = "key NICK from eve refused: only this IRC client tells the game its nick"
        for door in ("open", "eve"):
            s = g.Scheduler()
            s.set_door(door)
            for data in ("eve", "alice", ""):
                self.assertEqual(s.peer_message(("eve", "NICK", data)),
                                 [("drop", ("eve", "NICK", data), reason)])
            self.assertEqual(s.busy(), 0)
            self.assertEqual(len(s.queue), 0)
            # Keys the game would not take for NICK go on to it; so does our own answer.
            self.assertEqual(s.peer_message(("eve", "Nick", "eve")),
                             [("deliver", 1, ("eve", "Nick", "eve"))])
            s.taken(1)
            self.assertEqual(s.own_message(("alice", "NICK", "alice")),
                             [("deliver", 2, ("alice", "NICK", "alice"))])

    def test_failure_before_taken_drops_and_moves_on(self):
        s = g.Scheduler()
        s.peer_message(("a", "K", "1"))
        s.peer_message(("a", "K", "2"))
        actions = s.failed(1)
        self.assertEqual(actions[0][0], "drop")
        self.assertEqual(actions[1], ("deliver", 1, ("a", "K", "2")))

    def test_queue_bound_and_own_answer_makes_room(self):
        s = g.Scheduler(max_queued=2)
        for i in range(4):
            s.peer_message(("a", "K", str(i)))  # 0 in buffer 1, 1 and 2 queued, 3 dropped
        self.assertEqual([w[0][2] for w in s.queue], ["1", "2"])
        actions = s.own_message(("me", "NICK", "me"))
        self.assertEqual(actions[0][0], "drop")
        self.assertEqual([w[0][2] for w in s.queue], ["2", "me"])


class CommandServer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "gridwick-link")
        self.loop = g.SelectLoop()
        self.lines = []
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.tmp.cleanup()

    def serve(self, service="mIRC", on_line=None):
        server = g.CommandServer(self.loop, self.folder, service, on_line or self.lines.append)
        self.servers.append(server)
        return server, server.start()

    def client(self, service="mirc"):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(10)
        self.addCleanup(c.close)
        c.connect(os.path.join(self.folder, service))
        return c

    def exchange(self, sock, data, replies):
        sock.sendall(data)
        reader, got = g.FrameReader(), []
        while len(got) < replies:
            self.loop.run_once(0.5)
            sock.setblocking(False)
            try:
                chunk = sock.recv(65536)
            except BlockingIOError:
                continue
            finally:
                sock.setblocking(True)
            if not chunk:
                break
            frames, error = reader.feed(chunk)
            self.assertIsNone(error)
            got += frames
        return got

    def closed_by_server(self, sock):
        for _ in range(20):
            self.loop.run_once(0.2)
            sock.setblocking(False)
            try:
                if sock.recv(65536) == b"":
                    return True
            except BlockingIOError:
                pass
            except ConnectionResetError:
                return True
            finally:
                sock.setblocking(True)
        return False

    def test_folder_made_private_and_served(self):
        _, error = self.serve()
        self.assertIsNone(error)
        self.assertEqual(stat.S_IMODE(os.lstat(self.folder).st_mode), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.lstat(os.path.join(self.folder, "mirc")).st_mode))

    def test_open_folder_and_symlink_refused(self):
        os.mkdir(self.folder, 0o755)
        os.chmod(self.folder, 0o755)
        _, error = self.serve()
        self.assertIn("open to other users", error)
        os.rmdir(self.folder)
        real = os.path.join(self.tmp.name, "real")
        os.mkdir(real, 0o700)
        os.symlink(real, self.folder)
        _, error = self.serve()
        self.assertIn("not a directory", error)

    def test_stale_socket_replaced_live_one_refused(self):
        os.mkdir(self.folder, 0o700)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(self.folder, "mirc"))
        stale.close()  # the file stays: nobody serves it
        first, error = self.serve()
        self.assertIsNone(error)
        second, error = self.serve("MIRC")  # same socket file
        self.assertIn("already served", error)
        # the refused one removed nothing: the first still answers
        c = self.client()
        self.assertEqual(self.exchange(c, frame(g.CONNECT, 1, "1", "command"), 1),
                         [(g.ACK, 1, [])])
        first.stop()
        self.assertFalse(os.path.exists(os.path.join(self.folder, "mirc")))

    def test_a_held_folder_lock_fails_the_start_instead_of_waiting(self):
        import fcntl
        os.mkdir(self.folder, 0o700)
        lock = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        _, error = self.serve()
        self.assertIn("locked", error)
        fcntl.flock(lock, fcntl.LOCK_UN)
        _, error = self.serve()
        self.assertIsNone(error)

    def test_stop_leaves_a_successors_file(self):
        server, _ = self.serve()
        os.unlink(os.path.join(self.folder, "mirc"))
        successor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        successor.bind(os.path.join(self.folder, "mirc"))
        server.stop()
        self.assertTrue(os.path.exists(os.path.join(self.folder, "mirc")))
        successor.close()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to connect as another uid")
    def test_another_uid_is_closed_before_anything_is_read(self):
        self.serve()
        # Let another uid reach the socket at all (the folder check is the first defence).
        os.chmod(self.tmp.name, 0o711)
        os.chmod(self.folder, 0o711)
        os.chmod(os.path.join(self.folder, "mirc"), 0o777)
        parent, child = socket.socketpair()
        self.addCleanup(parent.close)
        self.addCleanup(child.close)
        pid = os.fork()
        if pid == 0:  # the stranger
            try:
                os.setgid(65534)
                os.setuid(65534)
                c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                c.settimeout(10)
                c.connect(os.path.join(self.folder, "mirc"))
                try:
                    c.sendall(frame(g.CONNECT, 1, "1", "command") +
                              frame(g.POKE, 2, "", "/grwNICK"))
                    reply = c.recv(65536)
                except (BrokenPipeError, ConnectionResetError):  # closed, frames unread
                    reply = b""
                child.sendall(b"closed" if reply == b"" else b"answered")
            except Exception as e:  # noqa: BLE001
                child.sendall(("error %s" % e).encode())
            finally:
                os._exit(0)
        parent.settimeout(0.1)
        result = b""
        for _ in range(100):
            self.loop.run_once(0.1)
            try:
                result = parent.recv(100)
                break
            except socket.timeout:
                pass
        os.waitpid(pid, 0)
        self.assertEqual(result, b"closed")
        self.assertEqual(self.lines, [])

    def test_acknowledged_before_it_runs(self):
        seen = []
        conversations = []

        def on_line(line):
            # The client already has both replies when the line runs.
            conversations[0].setblocking(False)
            seen.append((line, conversations[0].recv(65536, socket.MSG_PEEK)))
            conversations[0].setblocking(True)

        self.serve(on_line=on_line)
        c = self.client()
        conversations.append(c)
        got = self.exchange(c, frame(g.CONNECT, 1, "1", "Command") +
                            frame(g.POKE, 7, "", "/ctcp bob GRD  x ") +
                            frame(g.REQUEST, 8, ""), 4)
        self.assertEqual(got, [(g.ACK, 1, []), (g.TAKEN, 7, []), (g.ACK, 7, []),
                               (g.DATA, 8, ["/ctcp bob GRD  x "])])
        self.assertEqual(seen[0][0], "/ctcp bob GRD  x ")
        self.assertIn(frame(g.TAKEN, 7) + frame(g.ACK, 7), seen[0][1])

    def test_thirteen_conversations(self):
        self.serve()
        clients = [self.client() for _ in range(13)]
        for i, c in enumerate(clients):
            self.assertEqual(self.exchange(c, frame(g.CONNECT, i, "1", "command"), 1),
                             [(g.ACK, i, [])])

    def test_nacks_and_closes(self):
        self.serve()
        cases = [
            ("unknown item", [frame(g.CONNECT, 1, "1", "command"), frame(g.POKE, 2, "x", "t")],
             [(g.ACK, 1, []), (g.NACK, 2, ["no such item"])], False),
            ("wrong topic", [frame(g.CONNECT, 1, "1", "BOARD")],
             [(g.NACK, 1, ["no such topic"])], True),
            ("wrong version", [frame(g.CONNECT, 1, "2", "command")],
             [(g.NACK, 1, ["unsupported version"])], True),
            ("poke before connect", [frame(g.POKE, 1, "", "/grwNICK")], [], True),
            ("second connect", [frame(g.CONNECT, 1, "1", "command"),
                                frame(g.CONNECT, 2, "1", "command")], [(g.ACK, 1, [])], True),
            ("bad frame", [frame(g.CONNECT, 1, "1", "command"), struct.pack(">I", 3)],
             [(g.ACK, 1, [])], True),
        ]
        for name, send, replies, closes in cases:
            with self.subTest(name):
                c = self.client()
                self.assertEqual(self.exchange(c, b"".join(send), len(replies)), replies)
                if closes:
                    self.assertTrue(self.closed_by_server(c))
                else:
                    self.assertEqual(self.exchange(c, frame(g.REQUEST, 3, ""), 1)[0][0],
                                     g.DATA)
                c.close()
        self.assertEqual(self.lines, [])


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


class Watch(unittest.TestCase):
    def test_seen_then_gone_once(self):
        clock = Clock()
        core = g.Core(clock=clock)
        ctx = {"own_nick": "bob", "connected": True, "limits": g.RelayLimits()}
        self.assertEqual(core.command_line("/%grwdoor = alice", lambda: ctx),
                         [("ison", "alice")])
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
