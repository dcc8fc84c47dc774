"""The test vectors every companion shares (companion_vectors.json), as unittest cases for a
Python companion. A test module mixes VectorCases into a TestCase and sets self.adapter to an
object with:

  parse(line)                    -> the command line as the vectors write it (a dict)
  budget(limits)                 -> the data bytes a GRD to bob can carry with these limits
  outbound(limits)               -> a sender with line(line) -> [event]
  inbound(own_nick, nicklen, clock)
                                 -> a receiver with line(raw bytes) -> (hidden, [event]),
                                    game(line), taken(n), acked(n), failed(n) -> [event]
  host_decodes_utf8              -> True where the client decodes each line as UTF-8 (bad
                                    bytes as U+FFFD) before the script sees it

Events are the vectors' own: {"send": target, "pairs": [[key, data]]},
{"send": target, "ctcp": [word, rest]}, {"deliver": n, "nick", "key", "data"},
{"refused": code}, {"drop": code}."""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))

REFUSALS = {"cr", "lf", "nul", "no-nick", "bad-nick", "no-word", "empty-word", "soh-word",
            "soh-text", "unknown"}


def load(path=None):
    path = path or os.environ.get("GRIDWICK_VECTORS") or os.path.join(
        HERE, "companion_vectors.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def reason_event(code):
    return {"refused" if code in REFUSALS else "drop": code}


def ctcp_of(line):
    """("PRIVMSG target :\\x01WORD REST\\x01") -> (target, word, rest or None)"""
    head, _, text = line.partition(" :")
    target = head.split(" ")[1]
    body = text[1:]
    if body.endswith("\x01"):
        body = body[:-1]
    word, sep, rest = body.partition(" ")
    return target, word, (rest if sep else None)


def unit_event(target, key, groups):
    if not key:
        _, word, rest = ctcp_of(groups[0][0])
        return {"send": target, "ctcp": [word, rest]}
    pairs = []
    for key_line, data_line in groups:
        _, kw, k = ctcp_of(key_line)
        _, dw, d = ctcp_of(data_line)
        assert (kw, dw) == ("GRK", "GRD"), (key_line, data_line)
        pairs.append([k, d])
    return {"send": target, "pairs": pairs}


def core_events(actions):
    """The vectors' events of the actions of the Python scripts' Core."""
    out = []
    for a in actions:
        if a[0] == "send":
            unit = a[1]
            out.append(unit_event(unit.target, unit.key, unit.groups))
        elif a[0] == "deliver":
            _, n, (nick, key, data) = a
            out.append({"deliver": n, "nick": nick, "key": key, "data": data})
        elif a[0] == "report":
            out.append(reason_event(a[1].code))
    return out


class CoreAdapter:
    """The adapter for a Python script built on the shared Core (the WeeChat script, the HexChat
    plugin): g is the script's module."""

    def __init__(self, g, host_decodes_utf8):
        self.g = g
        self.host_decodes_utf8 = host_decodes_utf8

    def limits(self, given):
        return self.g.RelayLimits(given.get("nick", 30), given.get("user", 10),
                                  given.get("host", 63))

    def parse(self, line):
        got = self.g.parse_command(line)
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
        return self.g.max_ctcp_text_bytes(self.limits(limits), "bob", "GRD")

    def outbound(self, limits):
        core = self.g.Core()
        ctx = {"own_nick": "alice", "connected": True, "limits": self.limits(limits)}

        class Sender:
            def line(self, line):
                return core_events(core.command_line(line, lambda: ctx))

        return Sender()

    def inbound(self, own_nick, nicklen, clock):
        core = self.g.Core(clock=clock)
        ctx = {"own_nick": own_nick, "nicklen": nicklen, "casemapping": "rfc1459",
               "connected": True, "limits": self.g.RelayLimits()}
        decode = self.host_decodes_utf8

        class Receiver:
            def line(self, raw):
                hidden, actions = core.irc_line(raw.decode("utf-8", "replace") if decode
                                                else raw, lambda: ctx)
                return hidden, core_events(actions)

            def game(self, line):
                return core_events(core.command_line(line, lambda: ctx))

            def taken(self, n):
                return core_events(core.taken(n))

            def acked(self, n):
                return core_events(core.acked(n))

            def failed(self, n):
                return core_events(core.failed(n))

        return Receiver()


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class VectorCases:
    VECTORS = load()

    def test_vectors_command_lines(self):
        for case in self.VECTORS["command_lines"]:
            with self.subTest(line=case["line"]):
                self.assertEqual(self.adapter.parse(case["line"]), case["expect"])

    def test_vectors_outbound(self):
        for case in self.VECTORS["outbound"]:
            sender = self.adapter.outbound(case.get("limits") or {})
            for i, step in enumerate(case["steps"], 1):
                with self.subTest(case=case["name"], step=i):
                    self.assertEqual(sender.line(step["line"]), step["expect"])

    def test_vectors_split(self):
        for case in self.VECTORS["split"]:
            with self.subTest(case=case["name"]):
                self.assertEqual(self.adapter.budget(case["limits"]), case["budget"])
                sender = self.adapter.outbound(case["limits"])
                sender.line("/ctcp bob GRK MESSAGE")
                events = sender.line("/ctcp bob GRD " + case["text"])
                self.assertEqual(len(events), 1, events)
                pairs = events[0]["pairs"]
                self.assertEqual([p[1] for p in pairs], case["pieces"])
                self.assertEqual({p[0] for p in pairs}, {"MESSAGE"})
                for piece in case["pieces"]:
                    self.assertLessEqual(len(piece.encode("utf-8")), case["budget"])

    def test_vectors_inbound(self):
        for case in self.VECTORS["inbound"]:
            clock = Clock()
            receiver = self.adapter.inbound(case["own_nick"], case["nicklen"], clock)
            for i, step in enumerate(case["steps"], 1):
                with self.subTest(case=case["name"], step=i):
                    want = step.get("expect", [])
                    if "line" in step or "bytes" in step:
                        raw = (step["line"].encode("utf-8") if "line" in step
                               else step["bytes"].encode("latin-1"))
                        if self.adapter.host_decodes_utf8 and "host_utf8" in step:
                            want = step["host_utf8"]
                        hidden, got = receiver.line(raw)
                        self.assertEqual(hidden, step.get("hidden", True))
                    elif "after_ms" in step:
                        clock.now += step["after_ms"] / 1000.0
                        got = []
                    elif "game" in step:
                        got = receiver.game(step["game"])
                    elif "taken" in step:
                        got = receiver.taken(step["taken"])
                    elif "acked" in step:
                        got = receiver.acked(step["acked"])
                    elif "failed" in step:
                        got = receiver.failed(step["failed"])
                    else:
                        self.fail("a step of no known kind: %r" % step)
                    self.assertEqual(got, want)
