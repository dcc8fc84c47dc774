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
