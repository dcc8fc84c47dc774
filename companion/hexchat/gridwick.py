# gridwick.py: IRC Gridwick's IRC side as a HexChat Python plugin (hexchat-python3).
#
# The game (gridwick) never opens a network connection. This plugin takes the place of
# gridwick-irc inside HexChat: it serves the game's command topic over the local link
# (docs/link-protocol.md), sends the game's messages as CTCP pairs through the HexChat
# connection the user already has, and delivers the peer's pairs into the game's four
# receive buffers.
#
# On the link, every message is one frame (all integers big-endian):
#
#   u32 length (5..65536)  u8 op  u32 seq  then per field: u32 n, n bytes of UTF-8
#   CONNECT 0x01 (version, topic)  POKE 0x02 (item, text)  REQUEST 0x03 (item)
#   ACK 0x81 ()  NACK 0x82 (reason)  TAKEN 0x83 ()  DATA 0x84 (text)
#
# The game pokes one command line per POKE into item "" of topic "command":
#
#   "/ctcp " NICK " GRK " KEY      a key line: held until its data line
#   "/ctcp " NICK " GRD " DATA     completes the most recent held key to NICK; both then
#                                  go out as "PRIVMSG NICK :\x01GRK KEY\x01" and
#                                  "PRIVMSG NICK :\x01GRD DATA\x01"
#   "/grwNICK"                     deliver our own nick (key NICK)
#   "/%grwdoor = " VALUE           "closed", "open" or the partner's nick
#
# and a received pair goes into buffer n as POKE NICKn, POKE KEYn, then POKE DATAn.
#
# HexChat's plugin API has no file-descriptor hook. The command topic is served by a worker
# thread that answers every poke at once (the game waits for that acknowledgement and serves
# nothing meanwhile) and hands each line to HexChat's main thread, which takes the lines, the
# game's replies to our deliveries and the pacing every 20 ms from a timer. The thread calls
# nothing of HexChat's.
#
# Only HexChat's Python API and Python's standard library are used. The pure parts (frames,
# command lines, pairing, splitting, delivery order, the partner watch, the link's sockets)
# import without HexChat, for the tests.

import collections
import errno
import fcntl
import os
import queue
import select
import socket
import stat
import struct
import threading
import time
import unicodedata

try:
    import hexchat
except ImportError:  # imported by the unit tests
    hexchat = None

__module_name__ = "gridwick"
__module_version__ = "1.0"
__module_description__ = "IRC Gridwick: noughts and crosses over IRC CTCP, for the gridwick game"

GAME_SERVICE = "Grw32"
GAME_TOPIC = "BOARD"
COMMAND_TOPIC = "command"
BUFFERS = 4
KEY_WORD = "GRK"
DATA_WORD = "GRD"
CHAT_KEY = "MESSAGE"
MOVE_KEY = "GAME"
MAX_NICK = 64
TICK_MS = 20


class Why:
    """A reason: a code every companion shares (tests/vectors) and this plugin's own words."""

    __slots__ = ("code", "text")

    def __init__(self, code, text):
        self.code, self.text = code, text

    def __repr__(self):
        return "Why(%r, %r)" % (self.code, self.text)


# --------------------------------------------------------------------------------------------
# Text. Peers choose what we show, and HexChat would read control characters in it as colours
# and attributes, so they are shown as \xNN.


def visible(text, limit=160):
    out = []
    for i, ch in enumerate(text):
        if i >= limit:
            out.append("...")
            break
        c = ord(ch)
        out.append("\\x%02x" % c if c < 0x20 or 0x7F <= c <= 0x9F else ch)
    return "".join(out)


def utf8_bytes(text):
    return len(text.encode("utf-8", "surrogatepass"))


def decode_part(raw):
    """One part of an IRC line: UTF-8 when it is valid, Latin-1 otherwise."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


# --------------------------------------------------------------------------------------------
# The link's frames.

CONNECT, POKE, REQUEST = 0x01, 0x02, 0x03
ACK, NACK, TAKEN, DATA = 0x81, 0x82, 0x83, 0x84
FIELDS = {CONNECT: 2, POKE: 2, REQUEST: 1, ACK: 0, NACK: 1, TAKEN: 0, DATA: 1}
MIN_BODY, MAX_BODY = 5, 65536


class BadFrame(Exception):
    pass


def encode_frame(op, seq, fields=()):
    if FIELDS.get(op) != len(fields):
        raise ValueError("wrong number of fields for op 0x%02x" % op)
    body = bytearray(struct.pack(">BI", op, seq & 0xFFFFFFFF))
    for f in fields:
        raw = f.encode("utf-8")
        body += struct.pack(">I", len(raw)) + raw
    if len(body) > MAX_BODY:
        raise ValueError("text too large for one frame")
    return struct.pack(">I", len(body)) + bytes(body)


def max_poke_text(item):
    return MAX_BODY - 5 - 4 - len(item.encode("utf-8")) - 4


def decode_body(body):
    op, seq = struct.unpack(">BI", body[:5])
    fields, at = [], 5
    for _ in range(FIELDS[op]):
        if at + 4 > len(body):
            raise BadFrame("field length missing")
        (n,) = struct.unpack(">I", body[at:at + 4])
        at += 4
        if at + n > len(body):
            raise BadFrame("field runs past the end of the frame")
        try:
            fields.append(body[at:at + n].decode("utf-8"))  # strict: no overlongs, surrogates
        except UnicodeDecodeError:
            raise BadFrame("text is not valid UTF-8")
        at += n
    if at != len(body):
        raise BadFrame("bytes left over after the last field")
    return op, seq, fields


class FrameReader:
    """Splits a byte stream into frames. A bad frame is known as early as its bytes allow."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        """The whole frames now complete, and the error of a bad one (then stop reading)."""
        self.buf += data
        frames = []
        while len(self.buf) >= 4:
            (n,) = struct.unpack(">I", self.buf[:4])
            if n < MIN_BODY or n > MAX_BODY:
                return frames, "frame length %d out of range" % n
            if len(self.buf) >= 5 and self.buf[4] not in FIELDS:
                return frames, "unknown operation 0x%02x" % self.buf[4]
            if len(self.buf) < 4 + n:
                break
            body = bytes(self.buf[4:4 + n])
            del self.buf[:4 + n]
            try:
                frames.append(decode_body(body))
            except BadFrame as e:
                return frames, str(e)
        return frames, None


# --------------------------------------------------------------------------------------------
# Names and the folder the link's sockets live in.


def valid_service(name):
    if not 1 <= len(name) <= 64 or name in (".", ".."):
        return False
    return all(0x20 <= ord(c) <= 0x7E and c != "/" for c in name)


def fold(name):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in name)


def link_folder():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime:
        return os.path.join(runtime, "gridwick-link")
    return "/tmp/gridwick-link-%d" % os.geteuid()


def socket_path(folder, service):
    if not valid_service(service):
        return None
    path = os.path.join(folder, fold(service))
    return path if len(os.fsencode(path)) <= 107 else None


def verify_folder(folder):
    """None when the folder is ours alone, else why not. A symbolic link is not followed."""
    try:
        st = os.lstat(folder)
    except OSError as e:
        return "link folder %s: %s" % (folder, e.strerror)
    if not stat.S_ISDIR(st.st_mode):
        return "link folder %s is not a directory" % folder
    if st.st_uid != os.geteuid():
        return "link folder %s belongs to another user" % folder
    if st.st_mode & 0o077:
        return "link folder %s is open to other users (mode %o)" % (folder, st.st_mode & 0o777)
    return None


def peer_uid(sock):
    creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


# --------------------------------------------------------------------------------------------
# The game's command lines, split on single blanks exactly as the game joins them.

_NICK_FIRST = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz[]\\`_^{|}")
_NICK_REST = _NICK_FIRST | set("0123456789-")


def is_valid_nick(nick):
    return (1 <= len(nick) <= MAX_NICK and nick[0] in _NICK_FIRST
            and all(c in _NICK_REST for c in nick[1:]))


def _addressed(code, text, line):
    words = line[len("/ctcp "):].split(" ")
    if len(words) >= 2 and is_valid_nick(words[0]):
        return ("refused", Why(code, text), words[0], words[1])
    return ("refused", Why(code, text), "", "")


def parse_command(line):
    """("ctcp", nick, word, rest or None) | ("nick",) | ("door", value)
    | ("refused", Why, target, word) | ("unknown",)"""
    ctcp = line.startswith("/ctcp ")
    for bad, code, name in (("\r", "cr", "CR"), ("\n", "lf", "LF"), ("\0", "nul", "NUL")):
        if bad in line:
            text = name + " in the command line"
            return _addressed(code, text, line) if ctcp else ("refused", Why(code, text), "", "")
    if ctcp:
        nick, sep, tail = line[len("/ctcp "):].partition(" ")
        if not nick:
            return _addressed("no-nick", "no nick to send the CTCP to", line)
        if not is_valid_nick(nick):
            return _addressed("bad-nick", 'not a valid nick: "%s"' % visible(nick), line)
        if not sep:
            return _addressed("no-word", "no CTCP word for %s" % nick, line)
        word, sep, rest = tail.partition(" ")
        if not word:
            return _addressed("empty-word", "empty CTCP word for %s" % nick, line)
        if "\x01" in word:
            return _addressed("soh-word", "\\x01 in the CTCP word for %s" % nick, line)
        if sep and "\x01" in rest:
            return _addressed("soh-text", "\\x01 in the %s text for %s" % (visible(word), nick),
                              line)
        return ("ctcp", nick, word, rest if sep else None)
    if line == "/grwNICK":
        return ("nick",)
    if line.startswith("/%grwdoor ="):
        value = line[len("/%grwdoor ="):]
        if not value:
            return ("door", "")
        if value[0] == " ":
            return ("door", value[1:])
    return ("unknown",)


# --------------------------------------------------------------------------------------------
# Outbound pairs. A key line is held until its data line; then both go out together. Held
# keys form a stack: a data line completes the most recent held key to the same nick, because
# the game's senders nest (a chat Enter during New Game's pause sends GRK GAME, GRK MESSAGE,
# GRD text, GRD START) and nested pairs complete inner first.
#
# The relayed line the peer receives must fit in 512 bytes:
#   ":" NICK "!" ["~"] USER "@" HOST " PRIVMSG " TARGET " :" "\x01GRD " DATA "\x01" CR LF


class RelayLimits:
    def __init__(self, nick_bytes=30, user_bytes=10, host_bytes=63):
        self.nick_bytes, self.user_bytes, self.host_bytes = nick_bytes, user_bytes, host_bytes


def max_ctcp_text_bytes(limits, target, word):
    prefix = 1 + limits.nick_bytes + 1 + 1 + limits.user_bytes + 1 + limits.host_bytes
    line = (prefix + len(" PRIVMSG ") + utf8_bytes(target) + len(" :") + 1 + utf8_bytes(word)
            + 1 + 1 + 2)
    return 512 - line


# Extended grapheme clusters, near enough for cutting chat lines: Python has no segmenter of
# its own. Marks, ZWJ sequences, emoji modifiers and tags, regional indicator pairs and Hangul
# syllables stay whole.

def _is_extend(c):
    cp = ord(c)
    return (unicodedata.category(c) in ("Mn", "Me", "Mc") or cp == 0x200C or cp == 0x200D
            or 0x1F3FB <= cp <= 0x1F3FF or 0xE0020 <= cp <= 0xE007F or cp in (0xFF9E, 0xFF9F))


def _is_pictographic(c):
    cp = ord(c)
    return (0x1F000 <= cp <= 0x1FAFF or 0x2600 <= cp <= 0x27BF or 0x2B00 <= cp <= 0x2BFF
            or cp in (0x00A9, 0x00AE, 0x203C, 0x2049, 0x2122, 0x2139, 0x3030, 0x303D))


def _hangul(c):
    cp = ord(c)
    if 0x1100 <= cp <= 0x115F or 0xA960 <= cp <= 0xA97C:
        return "L"
    if 0x1160 <= cp <= 0x11A7 or 0xD7B0 <= cp <= 0xD7C6:
        return "V"
    if 0x11A8 <= cp <= 0x11FF or 0xD7CB <= cp <= 0xD7FB:
        return "T"
    if 0xAC00 <= cp <= 0xD7A3:
        return "LV" if (cp - 0xAC00) % 28 == 0 else "LVT"
    return None


def _is_ri(c):
    return 0x1F1E6 <= ord(c) <= 0x1F1FF


def cluster_ends(text):
    """The index after each grapheme cluster of text, in order."""
    ends = []
    ri_run = 0
    for i in range(1, len(text) + 1):
        if i == len(text):
            ends.append(i)
            break
        prev, ch = text[i - 1], text[i]
        ri_run = ri_run + 1 if _is_ri(prev) else 0
        joined = _is_extend(ch)
        if not joined and prev == "\u200d" and _is_pictographic(ch):
            joined = True
        if not joined and _is_ri(prev) and _is_ri(ch) and ri_run % 2 == 1:
            joined = True
        if not joined:
            hp, hc = _hangul(prev), _hangul(ch)
            joined = bool(hp and hc and ((hp == "L" and hc in ("L", "V", "LV", "LVT"))
                                         or (hp in ("LV", "V") and hc in ("V", "T"))
                                         or (hp in ("LVT", "T") and hc == "T")))
        if not joined:
            ends.append(i)
    return ends


def split_text(text, budget):
    """Pieces of at most budget UTF-8 bytes, cut at grapheme cluster boundaries where a whole
    cluster fits, else between code points (never inside a UTF-8 sequence)."""
    if utf8_bytes(text) <= budget:
        return [text]
    prefix = [0]
    for ch in text:
        prefix.append(prefix[-1] + utf8_bytes(ch))
    ends = cluster_ends(text)
    pieces, start, g = [], 0, 0
    while start < len(text):
        while g < len(ends) and ends[g] <= start:
            g += 1
        end = start
        for k in range(g, len(ends)):
            if prefix[ends[k]] - prefix[start] > budget:
                break
            end = ends[k]
        if end == start:
            # A cluster longer than a piece: cut it between code points.
            while end < len(text) and prefix[end + 1] - prefix[start] <= budget:
                end += 1
            end = max(end, start + 1)  # a budget below one code point
        pieces.append(text[start:end])
        start = end
    return pieces


def ctcp_text(word, rest):
    return "\x01" + word + ("" if rest is None else " " + rest) + "\x01"


class Unit:
    """One message as the game sent it: each group a GRK line and its GRD line (or one line of
    another CTCP), complete in itself. Lines are PRIVMSG lines without CR LF."""

    def __init__(self, target, key, groups):
        self.target, self.key, self.groups = target, key, groups
        self.next = 0  # the first group not yet handed to HexChat

    def lines(self):
        return [line for group in self.groups for line in group]


class OutPairer:
    MAX_HELD = 8

    def __init__(self, limits=None, max_held=MAX_HELD):
        self.limits = limits or RelayLimits()
        self.max_held = max(1, max_held)
        self.held = []  # [target, key, refused], oldest first

    def _hold(self, target, key, refused):
        dropped = []
        if len(self.held) >= self.max_held:
            t, k, r = self.held.pop(0)
            if not r:
                dropped.append(Why("held-overflow",
                                   "key %s to %s never got its data line: dropped" % (k, t)))
        self.held.append([target, key, refused])
        return dropped

    def _take(self, target):
        for i in range(len(self.held) - 1, -1, -1):
            if self.held[i][0] == target:
                return self.held.pop(i)
        return None

    def add(self, nick, word, rest):
        """(unit or None, [Why]) for one executed "/ctcp" line."""
        if word == KEY_WORD:
            key = rest or ""
            if utf8_bytes(key) > max_ctcp_text_bytes(self.limits, nick, word):
                return None, self._hold(nick, key, True) + [
                    Why("key-too-long", "key line to %s too long: not sent" % nick)]
            return None, self._hold(nick, key, False)
        if word == DATA_WORD:
            held = self._take(nick)
            if held is None:
                return None, [Why("lone-data",
                                  "data line to %s without its key line: not sent" % nick)]
            if held[2]:
                return None, [Why("refused-key-data",
                                  "data line to %s of a refused key line: not sent" % nick)]
            return self._pair(nick, held[1], rest)
        budget = max_ctcp_text_bytes(self.limits, nick, word)
        if budget < 0 or (rest is not None and utf8_bytes(rest) > budget):
            return None, [Why("data-too-long", "CTCP %s to %s too long: not sent" % (word, nick))]
        return Unit(nick, "", [["PRIVMSG %s :%s" % (nick, ctcp_text(word, rest))]]), []

    def _pair(self, target, key, rest):
        budget = max_ctcp_text_bytes(self.limits, target, DATA_WORD)
        if rest is None:
            pieces = [None]
        elif key == CHAT_KEY and budget >= 4:
            pieces = split_text(rest, budget)
        elif utf8_bytes(rest) <= budget:
            pieces = [rest]
        else:
            return None, [Why("data-too-long",
                              "data of %s to %s is %d bytes, at most %d fit in one line: pair "
                              "not sent" % (visible(key), target, utf8_bytes(rest),
                                            max(0, budget)))]
        key_line = "PRIVMSG %s :%s" % (target, ctcp_text(KEY_WORD, key))
        groups = [[key_line, "PRIVMSG %s :%s" % (target, ctcp_text(DATA_WORD, p))]
                  for p in pieces]
        return Unit(target, key, groups), []

    def refuse(self, target, word):
        """A refused "/ctcp" line takes its whole pair with it."""
        if word == KEY_WORD:
            return self._hold(target, "", True)
        if word == DATA_WORD:
            held = self._take(target)
            if held and not held[2]:
                return [Why("key-dropped",
                            "key %s to %s dropped: its data line was refused" % (held[1], target))]
        return []

    def discard_held(self, why):
        reasons = [Why("door-closed", "key %s to %s dropped: %s" % (k, t, why))
                   for t, k, r in self.held if not r]
        self.held = []
        return reasons


class OutQueue:
    """Units waiting to go out: while IRC is down, and while the pacing holds them back.

    HexChat paces what it sends by itself when net_throttle is on: each line costs it two
    seconds and one more per 120 bytes, and it sends while it owes less than about ten
    seconds, first come first served. The plugin hands HexChat a pair only when HexChat would
    send it at once (the same cost, counted here for our own lines, within a smaller
    allowance so that HexChat's clock never finds it owing), so that pairs wait here, where
    they can be ordered, rather than in HexChat's queue:

    - a queued GAME pair goes ahead of queued MESSAGE pairs, and of nothing else: never ahead
      of another key, never between the two lines of a pair, never ahead of another GAME
      pair; chat keeps its order among itself;
    - chat never takes the last part of the allowance: it leaves the cost of one move pair.

    Past the bound the oldest unit is dropped whole."""

    MAX_UNITS = 256
    ALLOWANCE = 8.0  # seconds owed, HexChat's own ten less its clock's whole seconds
    MOVE_PAIR = 4.0  # two short lines

    def __init__(self, max_units=MAX_UNITS, clock=time.monotonic):
        self.max_units = max(1, max_units)
        self.clock = clock
        self.units = collections.deque()
        self.paced = True
        self.owed = 0.0
        self.stamp = None

    @staticmethod
    def cost(line):
        # The bytes after the command word, as HexChat counts them.
        rest = line.encode("utf-8").partition(b" ")[2]
        return 2 + len(rest) // 120

    def set_paced(self, paced):
        self.paced = bool(paced)

    def _settle(self):
        now = self.clock()
        if self.stamp is not None:
            self.owed = max(0.0, self.owed - max(0.0, now - self.stamp))
        self.stamp = now

    def push(self, unit):
        reason = None
        if len(self.units) >= self.max_units:
            old = self.units.popleft()
            reason = Why("queue-full", "outbound queue full (%d messages): dropped the oldest, "
                         "%s to %s" % (self.max_units, old.key or "a CTCP", old.target))
        self.units.append(unit)
        return reason

    def spend(self, line):
        """A line of ours that went past the queue (an ISON) owes its cost too."""
        self._settle()
        if self.paced:
            self.owed += self.cost(line)

    def pairs_waiting(self):
        return sum(len(u.groups) - u.next for u in self.units)

    def _next_index(self):
        for i, unit in enumerate(self.units):
            if unit.key == MOVE_KEY:
                return i
            if unit.key != CHAT_KEY:
                break
        return 0

    def _need(self, unit):
        group = unit.groups[unit.next]
        need = sum(self.cost(line) for line in group)
        return need, need + (self.MOVE_PAIR if unit.key == CHAT_KEY else 0)

    def take_due(self):
        """The groups that may go now, in order; each group's lines go together."""
        self._settle()
        out = []
        while self.units:
            i = self._next_index()
            unit = self.units[i]
            cost, need = self._need(unit)
            if self.paced and self.owed > 0 and self.owed + need > self.ALLOWANCE:
                break
            if self.paced:
                self.owed += cost
            out.append(unit.groups[unit.next])
            unit.next += 1
            if unit.next >= len(unit.groups):
                del self.units[i]
        return out

    def wait_time(self):
        """Seconds until take_due() may give something, None when nothing waits."""
        if not self.units:
            return None
        if not self.paced:
            return 0.0
        self._settle()
        _, need = self._need(self.units[self._next_index()])
        return max(0.0, self.owed + need - self.ALLOWANCE)


# --------------------------------------------------------------------------------------------
# Inbound: a received IRC line, split on bytes, each part decoded on its own.


def parse_irc_line(raw):
    """(source or None, command, [params]) from one raw line (str or bytes)."""
    if isinstance(raw, str):
        raw = raw.encode("utf-8", "surrogateescape")
    raw = raw.rstrip(b"\r\n")
    if raw.startswith(b"@"):
        _, _, raw = raw.partition(b" ")
        raw = raw.lstrip(b" ")
    source = None
    if raw.startswith(b":"):
        head, _, raw = raw.partition(b" ")
        source = decode_part(head[1:])
        raw = raw.lstrip(b" ")
    command, _, raw = raw.partition(b" ")
    params = []
    while raw:
        raw = raw.lstrip(b" ")
        if not raw:
            break
        if raw.startswith(b":"):
            params.append(decode_part(raw[1:]))
            break
        word, _, raw = raw.partition(b" ")
        params.append(decode_part(word))
    return source, decode_part(command).upper(), params


def parse_ctcp(text):
    """(word, rest or None) of a CTCP request text, or None."""
    if not text.startswith("\x01"):
        return None
    body = text[1:]
    close = body.find("\x01")
    if close >= 0:
        body = body[:close]
    word, sep, rest = body.partition(" ")
    if not word:
        return None
    return word, (rest if sep else None)


def source_nick(source, nicklen):
    """(nick, None) for a source we deliver from, else (None, why)."""
    if source is None:
        return None, "no source prefix"
    nick = source.split("!", 1)[0].split("@", 1)[0]
    if "!" not in source and "@" not in source and "." in source:
        return None, "from a server (%s)" % visible(source)
    if not nick:
        return None, "empty nick in the source %s" % visible(source)
    if not is_valid_nick(nick):
        return None, "not a valid nick in the source %s" % visible(source)
    if nicklen and len(nick) > nicklen:
        return None, "nick %s longer than the server's NICKLEN %d" % (nick, nicklen)
    return nick, None


def irc_lower(text, casemapping="rfc1459"):
    out = []
    for c in text:
        if "A" <= c <= "Z":
            c = chr(ord(c) + 32)
        elif casemapping != "ascii" and c in "[]\\" or (casemapping == "rfc1459" and c == "~"):
            c = {"[": "{", "]": "}", "\\": "|", "~": "^"}[c]
        out.append(c)
    return "".join(out)


class InPairer:
    """GRK then GRD by the whole source nick!user@host: one unpaired key per source, at most
    max_sources tracked, and a key is forgotten only after it has waited hold_seconds."""

    MAX_SOURCES = 256
    HOLD_SECONDS = 60.0

    def __init__(self, max_sources=MAX_SOURCES, hold_seconds=HOLD_SECONDS, clock=time.monotonic):
        self.max_sources = max(1, max_sources)
        self.hold_seconds = hold_seconds
        self.clock = clock
        self.keys = collections.OrderedDict()  # source -> (key, since), oldest first

    def expire(self):
        now, reasons = self.clock(), []
        while self.keys:
            source, (key, since) = next(iter(self.keys.items()))
            # A clock that went back counts as no time passed.
            if now - since < self.hold_seconds:
                break
            del self.keys[source]
            reasons.append(Why("expired-key", "key %s from %s waited %d s for its data: "
                               "forgotten" % (visible(key), visible(source),
                                              int(self.hold_seconds))))
        return reasons

    def receive(self, source, word, rest):
        """((key, data) or None, [Why])"""
        reasons = self.expire()
        if word == KEY_WORD:
            key = rest or ""
            if source in self.keys:
                old = self.keys.pop(source)[0]
                reasons.append(Why("replaced-key", "key %s from %s replaced by a newer one "
                                   "before its data" % (visible(old), visible(source))))
            elif len(self.keys) >= self.max_sources:
                reasons.append(Why("too-many-sources", "too many peers with half a message "
                                   "(%d): key %s from %s dropped"
                                   % (self.max_sources, visible(key), visible(source))))
                return None, reasons
            self.keys[source] = (key, self.clock())
            return None, reasons
        if word == DATA_WORD:
            held = self.keys.pop(source, None)
            if held is None:
                reasons.append(Why("lone-data", "data from %s without a key: dropped"
                                   % visible(source)))
                return None, reasons
            return (held[0], rest or ""), reasons
        return None, reasons


class Scheduler:
    """Messages into the four buffers in arrival order: the lowest free buffer, the next only
    after the previous DATAn was TAKEN; a buffer is busy until its DATAn is acknowledged.

    Actions: ("deliver", n, message) and ("drop", message, Why); a message is
    (nick, key, data)."""

    MAX_QUEUED = 256
    FREE, POKING, TAKEN = 0, 1, 2

    def __init__(self, max_queued=MAX_QUEUED):
        self.max_queued = max(1, max_queued)
        self.queue = collections.deque()  # (message, own)
        self.slots = [self.FREE] * BUFFERS
        self.in_slot = [None] * BUFFERS
        self.door_closed = False

    @staticmethod
    def _drop(message, code, what):
        return ("drop", message, Why(code, what % (visible(message[1]), visible(message[0]))))

    def peer_message(self, message):
        # A key NICK is never a peer's to send: the game takes our own nick from it, so only
        # our own answer carries it.
        if message[1] == "NICK":
            return [self._drop(message, "peer-nick", "message %s from %s refused: only our own "
                               "IRC side tells the game its nick")]
        if self.door_closed:
            return [self._drop(message, "door-closed",
                               "door closed: message %s from %s not delivered")]
        if len(self.queue) >= self.max_queued:
            return [self._drop(message, "queue-full", "delivery queue full (%d): message %%s "
                               "from %%s dropped" % self.max_queued)]
        self.queue.append((message, False))
        return self._pump()

    def own_message(self, message):
        actions = []
        if len(self.queue) >= self.max_queued:
            victim = next((w for w in self.queue if not w[1]), self.queue[0])
            self.queue.remove(victim)
            actions.append(self._drop(victim[0], "queue-full", "delivery queue full (%d): "
                                      "message %%s from %%s dropped" % self.max_queued))
        self.queue.append((message, True))
        return actions + self._pump()

    def taken(self, n):
        if self.slots[n - 1] == self.POKING:
            self.slots[n - 1] = self.TAKEN
        return self._pump()

    def acked(self, n):
        self.slots[n - 1], self.in_slot[n - 1] = self.FREE, None
        return self._pump()

    def failed(self, n):
        actions = []
        # After TAKEN the game has the message: only its handler failed, nothing to drop.
        if self.slots[n - 1] == self.POKING and self.in_slot[n - 1]:
            actions.append(self._drop(self.in_slot[n - 1], "not-taken",
                                      "the game did not take message %s from %s"))
        self.slots[n - 1], self.in_slot[n - 1] = self.FREE, None
        return actions + self._pump()

    def set_door(self, value):
        self.door_closed = value == "closed"
        actions = []
        if self.door_closed:
            for w in [w for w in self.queue if not w[1]]:
                self.queue.remove(w)
                actions.append(self._drop(w[0], "door-closed",
                                          "door closed: message %s from %s not delivered"))
        return actions + self._pump()

    def busy(self):
        return sum(1 for s in self.slots if s != self.FREE)

    def _pump(self):
        if not self.queue or self.POKING in self.slots or self.FREE not in self.slots:
            return []
        i = self.slots.index(self.FREE)
        message = self.queue.popleft()[0]
        self.slots[i], self.in_slot[i] = self.POKING, message
        return [("deliver", i + 1, message)]


class Watch:
    """The partner at the door, watched on IRC. The game has no time-out: a partner whose
    program or connection dies would leave it in its session for ever. So while the door holds
    a nick we ask the server (ISON) whether it is on IRC; once seen there and then gone, on
    the same connection, the game gets the ENDS the partner's own End Session would have sent.
    A partner not yet seen since the door named it, or since we reconnected, has not left.

    Actions: ("ison", nick) (ask now) and ("left", nick)."""

    ASK_EVERY = 30.0

    def __init__(self, clock=time.monotonic, every=ASK_EVERY):
        self.nick, self.seen, self.asked = "", False, None
        self.clock, self.every = clock, every

    def _ask(self):
        self.asked = self.clock()
        return [("ison", self.nick)]

    def set_door(self, value, connected):
        nick = "" if value in ("open", "closed") or not is_valid_nick(value) else value
        if nick == self.nick:
            return []
        self.nick, self.seen, self.asked = nick, False, None
        return self._ask() if nick and connected else []

    def connected(self):
        self.seen = False
        return self._ask() if self.nick else []

    def tick(self):
        if not self.nick or (self.asked is not None and self.clock() - self.asked < self.every):
            return []
        return self._ask()

    def answer(self, asked, online, casemapping):
        nick = self.nick
        if not nick or irc_lower(asked, casemapping) != irc_lower(nick, casemapping):
            return []
        if any(irc_lower(n, casemapping) == irc_lower(nick, casemapping) for n in online):
            self.seen = True
            return []
        if not self.seen:
            return []
        self.seen = False  # once per departure
        return [("left", nick)]


class Core:
    """Everything the plugin decides, without HexChat: the game's command lines in, IRC lines
    in, the game's answers to deliveries, and what to do about each, as actions:

      ("send", unit)            queue a message for IRC (OutQueue)
      ("deliver", n, message)   poke message (nick, key, data) into buffer n
      ("report", Why)           a status line about something refused or dropped
      ("note", text)            any other status line
      ("ison", nick)            ask the server whether nick is on IRC

    ctx is what the host knows now: a dict of own_nick, nicklen, casemapping, connected,
    limits, and game_server (False when a line came from another server than the game's)."""

    def __init__(self, clock=time.monotonic):
        self.door = "open"
        self.out_pairer = OutPairer()
        self.in_pairer = InPairer(clock=clock)
        self.scheduler = Scheduler()
        self.watch = Watch(clock=clock)

    @staticmethod
    def _reports(reasons):
        return [("report", why) for why in reasons]

    @staticmethod
    def _scheduled(actions):
        return [("report", a[2]) if a[0] == "drop" else a for a in actions]

    def command_line(self, line, ctx):
        cmd = parse_command(line)
        kind = cmd[0]
        if kind == "ctcp":
            if ctx.get("limits"):
                self.out_pairer.limits = ctx["limits"]
            unit, dropped = self.out_pairer.add(cmd[1], cmd[2], cmd[3])
            return self._reports(dropped) + ([("send", unit)] if unit else [])
        if kind == "nick":
            own = ctx["own_nick"]
            return self._scheduled(self.scheduler.own_message((own, "NICK", own)))
        if kind == "door":
            value = cmd[1]
            self.door = value
            actions = []
            if value == "closed":
                actions += self._reports(self.out_pairer.discard_held("the game has gone"))
            actions += self._scheduled(self.scheduler.set_door(value))
            actions += self.watch.set_door(value, ctx.get("connected"))
            return actions
        if kind == "refused":
            why = cmd[1]
            actions = [("report", Why(why.code, "refused, nothing sent: " + why.text))]
            if cmd[2]:
                actions += self._reports(self.out_pairer.refuse(cmd[2], cmd[3]))
            return actions
        return [("report", Why("unknown", "unknown command line, nothing sent: " + line))]

    def irc_line(self, raw, ctx):
        """(whether the line is the game's and stays out of the client, actions)"""
        probe = raw if isinstance(raw, bytes) else raw.encode("utf-8", "surrogateescape")
        if b"\x01GR" not in probe:
            return False, []
        source, command, params = parse_irc_line(probe)
        if command != "PRIVMSG" or len(params) < 2:
            return False, []
        request = parse_ctcp(params[1])
        if not request or request[0] not in (KEY_WORD, DATA_WORD):
            return False, []
        word, rest = request
        mapping = ctx.get("casemapping") or "rfc1459"
        if irc_lower(params[0], mapping) != irc_lower(ctx.get("own_nick") or "", mapping):
            return False, []
        if "game_server" in ctx and not ctx["game_server"]:
            return True, [("note", "%s from another server than the game's dropped" % word)]
        nick, why = source_nick(source, ctx.get("nicklen") or MAX_NICK)
        if why:
            return True, [("report", Why("not-a-user", "%s dropped: %s" % (word, why)))]
        message, reasons = self.in_pairer.receive(source, word, rest)
        actions = self._reports(reasons)
        if message:
            key, data = message
            if key == "REQUESTS" and not self.scheduler.door_closed:
                actions.append(("note", "%s asks for a game session (answer in the game)"
                                % visible(nick)))
            actions += self._scheduled(self.scheduler.peer_message((nick, key, data)))
        return True, actions

    def registered(self, own_nick):
        """Registered on the game's server, or our nick changed there: the game hears it."""
        return (self._scheduled(self.scheduler.own_message((own_nick, "NICK", own_nick)))
                + self.watch.connected())

    def nick_changed(self, own_nick):
        return self._scheduled(self.scheduler.own_message((own_nick, "NICK", own_nick)))

    def taken(self, n):
        return self._scheduled(self.scheduler.taken(n))

    def acked(self, n):
        return self._scheduled(self.scheduler.acked(n))

    def failed(self, n):
        return self._scheduled(self.scheduler.failed(n))

    def busy(self, n):
        return self.scheduler.slots[n - 1] != Scheduler.FREE

    def tick(self):
        return self._reports(self.in_pairer.expire()) + self._watched(self.watch.tick())

    def ison_answer(self, asked, online, casemapping):
        return self._watched(self.watch.answer(asked, online, casemapping))

    def _watched(self, actions):
        out = []
        for a in actions:
            if a[0] == "left":
                out.append(("note", "%s has left IRC: the game hears the session end" % a[1]))
                out += self._scheduled(self.scheduler.peer_message((a[1], "ENDS", a[1])))
            else:
                out.append(a)
        return out


# --------------------------------------------------------------------------------------------
# The link over non-blocking Unix sockets, driven by a loop object with watch(fd, handler,
# write) and unwatch(fd); the handler's ready() is called when its fd may be read or written.


class SelectLoop:
    """A select() loop: run_once(timeout) waits at most timeout seconds (0: only looks)."""

    def __init__(self):
        self.handlers = {}

    def watch(self, fd, handler, write):
        self.handlers[fd] = (handler, write)

    def unwatch(self, fd):
        self.handlers.pop(fd, None)

    def run_once(self, timeout=0.0, extra=()):
        rd = list(self.handlers) + list(extra)
        if not rd:
            if timeout:
                time.sleep(timeout)
            return []
        wr = [fd for fd, (_, w) in self.handlers.items() if w]
        try:
            r, w, _ = select.select(rd, wr, [], timeout)
        except (OSError, ValueError):
            return []
        for fd in set(r) | set(w):
            if fd in self.handlers:
                self.handlers[fd][0].ready()
        return [fd for fd in r if fd in extra]


class Conversation:
    """One accepted conversation on our command topic."""

    MAX_PENDING_OUT = 1 << 20

    def __init__(self, server, sock):
        self.server, self.sock = server, sock
        self.reader = FrameReader()
        self.out = bytearray()
        self.connected = False
        self.fd = sock.fileno()

    def ready(self):
        self.flush()
        while self.sock is not None:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                return self.close()
            if not data:
                return self.close()
            frames, error = self.reader.feed(data)
            for op, seq, fields in frames:
                if not self.handle(op, seq, fields):
                    self.flush()
                    return self.close()
            if error:
                self.flush()
                return self.close()
        self.flush()

    def handle(self, op, seq, fields):
        if not self.connected:
            if op != CONNECT:
                return False
            if fields[0] != "1":
                self.reply(NACK, seq, ["unsupported version"])
                return False
            if fold(fields[1]) != fold(self.server.topic):
                self.reply(NACK, seq, ["no such topic"])
                return False
            self.connected = True
            self.reply(ACK, seq)
            return True
        if op == POKE:
            if fields[0] != "":
                self.reply(NACK, seq, ["no such item"])
                return True
            self.server.text = fields[1]
            if self.server.hand_over_first:
                # Only queued for another thread, which does the work: queued first, so that
                # nothing that reaches HexChat after the game has its answer comes before it.
                self.server.on_line(fields[1])
            # Received is acknowledged before anything is done: the game waits for this ACK
            # and serves nothing meanwhile.
            self.reply(TAKEN, seq)
            self.reply(ACK, seq)
            self.flush()
            if not self.server.hand_over_first:
                self.server.on_line(fields[1])
            return self.sock is not None
        if op == REQUEST:
            if fields[0] != "":
                self.reply(NACK, seq, ["no such item"])
            else:
                self.reply(DATA, seq, [self.server.text])
            return True
        return False

    def reply(self, op, seq, fields=()):
        self.out += encode_frame(op, seq, fields)

    def flush(self):
        if self.sock is None:
            return
        while self.out:
            try:
                n = self.sock.send(self.out, socket.MSG_NOSIGNAL)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                self.out.clear()
                return self.close()
            del self.out[:n]
        if len(self.out) > self.MAX_PENDING_OUT:
            return self.close()
        self.server.loop.watch(self.fd, self, bool(self.out))

    def close(self):
        if self.sock is None:
            return
        self.server.loop.unwatch(self.fd)
        self.sock.close()
        self.sock = None
        self.server.conversations.discard(self)


def probe_live(path):
    """A bound socket file: does somebody serve it? Only ECONNREFUSED says nobody does."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    probe.setblocking(False)
    try:
        probe.connect(path)
        return True
    except OSError as e:
        return e.errno != errno.ECONNREFUSED
    finally:
        probe.close()


class CommandServer:
    """Serves one service's command topic, item "", with the link's trust checks."""

    MAX_CONVERSATIONS = 256

    def __init__(self, loop, folder, service, on_line, topic=COMMAND_TOPIC,
                 hand_over_first=False):
        self.loop, self.folder, self.service = loop, folder, service
        self.topic, self.on_line = topic, on_line
        # on_line only hands the line to another thread: it runs before the acknowledgement.
        self.hand_over_first = hand_over_first
        self.text = ""
        self.sock = None
        self.path = None
        self.inode = None
        self.conversations = set()

    def start(self):
        """None when serving, else the reason for the user."""
        path = socket_path(self.folder, self.service)
        if path is None:
            return 'not a valid link service name: "%s"' % visible(self.service)
        try:
            os.mkdir(self.folder, 0o700)
        except FileExistsError:
            pass
        except OSError as e:
            return "cannot create the link folder %s: %s" % (self.folder, e.strerror)
        why = verify_folder(self.folder)
        if why:
            return why
        lock = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            # Held by a server only while it binds; never wait long on HexChat's loop.
            for _ in range(50):
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    time.sleep(0.01)
            else:
                return "the link folder %s stays locked by another server" % self.folder
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                try:
                    sock.bind(path)
                except OSError as e:
                    if e.errno != errno.EADDRINUSE:
                        raise
                    if probe_live(path):
                        sock.close()
                        return ("service %s is already served (another gridwick-irc or "
                                "gridwick script in this login)" % self.service)
                    os.unlink(path)  # nobody answers: a stale file
                    sock.bind(path)
                sock.listen(64)
                sock.setblocking(False)
                self.inode = os.lstat(path).st_ino
            except OSError as e:
                sock.close()
                return "cannot serve %s: %s" % (self.service, e.strerror)
        finally:
            os.close(lock)
        self.sock, self.path = sock, path
        self.loop.watch(sock.fileno(), self, False)
        return None

    def ready(self):
        while self.sock is not None:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                uid = peer_uid(conn)
            except OSError:
                uid = -1
            if uid != os.geteuid() or len(self.conversations) >= self.MAX_CONVERSATIONS:
                conn.close()  # before reading anything
                continue
            conn.setblocking(False)
            c = Conversation(self, conn)
            self.conversations.add(c)
            self.loop.watch(c.fd, c, False)

    def stop(self):
        for c in list(self.conversations):
            c.close()
        if self.sock is not None:
            self.loop.unwatch(self.sock.fileno())
            self.sock.close()
            self.sock = None
            try:
                if os.lstat(self.path).st_ino == self.inode:  # never a successor's file
                    os.unlink(self.path)
            except OSError:
                pass


class CommandThread:
    """The command topic on a thread of its own: every poke is answered the moment it arrives,
    whatever HexChat's main thread is doing, and its line waits in lines for the main thread.
    Nothing here touches HexChat."""

    def __init__(self, folder, service):
        self.loop = SelectLoop()
        self.lines = queue.Queue()
        self.server = CommandServer(self.loop, folder, service, self.lines.put,
                                    hand_over_first=True)
        self.wake_r, self.wake_w = os.pipe()
        self.stopping = False
        self.thread = None

    def start(self):
        """None when serving, else why not (and nothing runs)."""
        why = self.server.start()
        if why:
            self._close_pipe()
            return why
        self.thread = threading.Thread(target=self._run, name="gridwick link", daemon=True)
        self.thread.start()
        return None

    def _run(self):
        while not self.stopping:
            self.loop.run_once(1.0, extra=(self.wake_r,))
        self.server.stop()

    def conversations(self):
        return len(self.server.conversations)

    def stop(self):
        if self.thread is not None:
            self.stopping = True
            os.write(self.wake_w, b"x")
            self.thread.join(5)
            self.thread = None
        self._close_pipe()

    def _close_pipe(self):
        for fd in (self.wake_r, self.wake_w):
            try:
                os.close(fd)
            except OSError:
                pass
        self.wake_r = self.wake_w = -1


class GameLink:
    """One conversation with the game's "Grw32"/"BOARD", for one receive buffer. Pokes are
    pipelined behind the CONNECT; replies come back by seq."""

    def __init__(self, loop, folder, n, events):
        self.loop, self.folder, self.n, self.events = loop, folder, n, events
        self.sock = None
        self.reader = FrameReader()
        self.out = bytearray()
        self.seq = 0
        self.connect_seq = None
        self.pending = set()  # seqs of pokes not yet answered
        self.data_seq = None

    def is_open(self):
        return self.sock is not None

    def open(self):
        why = verify_folder(self.folder)
        if why:
            return why
        path = socket_path(self.folder, GAME_SERVICE)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(path)
        except OSError as e:
            sock.close()
            if e.errno in (errno.ENOENT, errno.ECONNREFUSED):
                return "no such service"
            return e.strerror
        if peer_uid(sock) != os.geteuid():
            sock.close()
            return "service %s is run by another user" % GAME_SERVICE
        self.sock, self.reader, self.out = sock, FrameReader(), bytearray()
        self.pending.clear()
        self.connect_seq = self._send(CONNECT, ["1", GAME_TOPIC])
        return None

    def _send(self, op, fields):
        self.seq = (self.seq + 1) & 0xFFFFFFFF
        self.out += encode_frame(op, self.seq, fields)
        return self.seq

    def deliver(self, nick, key, data):
        """The three pokes of one message, DATAn last; None when they are on their way."""
        if self.sock is None:
            why = self.open()
            if why:
                return why
        pokes = (("NICK%d" % self.n, nick), ("KEY%d" % self.n, key), ("DATA%d" % self.n, data))
        if any(len(text.encode("utf-8")) > max_poke_text(item) for item, text in pokes):
            return "text too large for one frame"
        for item, text in pokes:
            self.pending.add(self._send(POKE, [item, text]))
        self.data_seq = self.seq
        self.flush()
        return None

    def flush(self):
        if self.sock is None:
            return
        while self.out:
            try:
                n = self.sock.send(self.out, socket.MSG_NOSIGNAL)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                return self.close()
            del self.out[:n]
        self.loop.watch(self.sock.fileno(), self, bool(self.out))

    def ready(self):
        self.flush()
        while self.sock is not None:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return self.close()
            if not data:
                return self.close()
            frames, error = self.reader.feed(data)
            for op, seq, fields in frames:
                self.handle(op, seq, fields)
                if self.sock is None:
                    return
            if error:
                return self.close()

    def handle(self, op, seq, fields):
        if seq == self.connect_seq:
            self.connect_seq = None
            if op != ACK:
                return self.close()
            return
        if seq not in self.pending:
            return  # a reply we no longer wait for
        if op == TAKEN:
            if seq == self.data_seq:
                self.events.taken(self.n)
        elif op == ACK:
            self.pending.discard(seq)
            if seq == self.data_seq:
                self.data_seq = None
                self.events.acked(self.n)
        elif op == NACK:
            self.pending.clear()
            self.data_seq = None
            self.events.failed(self.n, "the game refused the message (%s)" % visible(fields[0]))
        else:
            self.close()

    def close(self):
        if self.sock is None:
            return
        self.loop.unwatch(self.sock.fileno())
        self.sock.close()
        self.sock = None
        outstanding = bool(self.pending)
        self.pending.clear()
        self.data_seq = None
        self.events.closed(self.n, outstanding)


# ============================================================================================
# Inside HexChat.

HELP = """\
/gridwick status          the link, the IRC network, the door and the queued pairs
/gridwick network [NAME]  the HexChat network the game plays on (empty: the only connected one)
/gridwick service [NAME]  the game's link name, as typed in its start-up box (default mIRC)
/gridwick help            this text

The game's CTCP GRK/GRD requests are sent and received here and never shown."""


class Gridwick:
    """The Core's actions carried out with HexChat: the link both ways, the pacing, the tabs."""

    def __init__(self):
        self.loop = SelectLoop()  # the game links, polled from the main thread's timer
        self.folder = link_folder()
        self.core = Core()
        self.out_queue = OutQueue()
        self.command = None
        self.serve_error = None
        self.service = ""
        self.links = [GameLink(self.loop, self.folder, n, self) for n in range(1, BUFFERS + 1)]
        self.isupport = {}  # network -> {NICKLEN, CASEMAPPING}
        self.asked = collections.deque()
        self.last_network = ""
        self.said_which = ""
        self.pairs_sent = 0

    # --- settings
    @staticmethod
    def pref(name, default=""):
        value = hexchat.get_pluginpref("gridwick_" + name)
        return default if value is None else str(value)

    # --- the networks
    @staticmethod
    def server_tabs():
        return [ch for ch in hexchat.get_list("channels") if ch.type == 1]

    @staticmethod
    def network_of(context):
        return context.get_info("network") or context.get_info("server") or ""

    def connected(self):
        return [ch.context for ch in self.server_tabs() if ch.context.get_info("server")]

    def server(self):
        """(context or None, why not)"""
        chosen = self.pref("network")
        if chosen:
            tabs = [ch.context for ch in self.server_tabs()
                    if self.network_of(ch.context).lower() == chosen.lower()]
            up = [c for c in tabs if c.get_info("server")]
            if len(up) > 1:
                return None, ("%d connections to the network %s are open: close all but one"
                              % (len(up), chosen))
            if up or tabs:
                return (up or tabs)[0], None
            return None, "no HexChat network named %s (/gridwick network)" % chosen
        tabs = self.connected()
        if len(tabs) == 1:
            return tabs[0], None
        if not tabs:
            return None, "no IRC network connected"
        return None, ("several IRC networks are connected (%s): /gridwick network NAME to "
                      "choose one" % ", ".join(self.network_of(c) for c in tabs))

    @staticmethod
    def is_connected(context):
        return bool(context and context.get_info("server"))

    def own_nick(self, context=None):
        context = context or self.server()[0]
        nick = context.get_info("nick") if context else None
        return nick or hexchat.get_prefs("irc_nick1") or ""

    def same(self, a, b):
        return bool(a and b) and self.network_of(a) == self.network_of(b)

    def context(self, from_context=None):
        server, _ = self.server()
        on = from_context or server
        known = self.isupport.get(self.network_of(on), {}) if on else {}
        ctx = {"own_nick": self.own_nick(on), "connected": self.is_connected(server),
               "nicklen": known.get("NICKLEN") or MAX_NICK,
               "casemapping": known.get("CASEMAPPING") or "rfc1459"}
        if from_context is not None:
            ctx["game_server"] = self.same(server, from_context)
        limits = RelayLimits()
        if server:
            mine = utf8_bytes(self.own_nick(server))
            nicklen = self.isupport.get(self.network_of(server), {}).get("NICKLEN") or 30
            limits.nick_bytes = max(mine, nicklen)
            user = hexchat.get_prefs("irc_user_name") or ""
            limits.user_bytes = max(10, utf8_bytes(user) + 1)
        ctx["limits"] = limits
        return ctx

    # --- where things are said: the game's server tab, else the current tab
    def note(self, text):
        context, _ = self.server()
        if context is None and self.last_network:
            for ch in self.server_tabs():
                if self.network_of(ch.context) == self.last_network:
                    context = ch.context
        (context or hexchat).prnt("gridwick: " + visible(text, 400))

    def apply(self, actions):
        for action in actions:
            kind = action[0]
            if kind == "send":
                self.enqueue(action[1])
            elif kind == "deliver":
                _, n, (nick, key, data) = action
                why = self.links[n - 1].deliver(nick, key, data)
                if why:
                    self.delivery_failed(n, "the game is not running (%s|%s: %s)"
                                         % (GAME_SERVICE, GAME_TOPIC, why))
            elif kind == "report":
                self.note(action[1].text)
            elif kind == "note":
                self.note(action[1])
            elif kind == "ison":
                context, _ = self.server()
                if self.is_connected(context):
                    line = "ISON :" + action[1]
                    context.command("QUOTE " + line)
                    self.out_queue.spend(line)
                    self.asked.append(action[1])

    # --- the command topic
    def serve(self):
        service = self.pref("service", "mIRC")
        if self.command and service == self.service:
            return
        if self.command:
            self.command.stop()
            self.command = None
        self.service = service
        command = CommandThread(self.folder, service)
        self.serve_error = command.start()
        if self.serve_error:
            self.note("cannot serve the game's link: " + self.serve_error)
        else:
            self.command = command
            self.note("serving %s|%s for the game" % (service, COMMAND_TOPIC))

    # --- out
    def enqueue(self, unit):
        reason = self.out_queue.push(unit)
        if reason:
            self.note(reason.text)
        server, why = self.server()
        if server is None and why and "several" in why and why != self.said_which:
            self.note(why)  # once, until it changes
            self.said_which = why
        self.pump()

    def pump(self):
        if not self.out_queue.units:
            return
        server, _ = self.server()
        if not self.is_connected(server):
            return
        self.said_which = ""
        self.last_network = self.network_of(server)
        self.out_queue.set_paced(hexchat.get_prefs("net_throttle"))
        for group in self.out_queue.take_due():
            # One QUOTE for both lines of a pair: HexChat writes them to the server in one go,
            # so nothing comes between them, and the data line is not held back behind the key
            # line (HexChat's connection keeps Nagle's algorithm, which waits up to 40 ms for
            # the server's acknowledgement of a small write before the next). Each line was
            # checked for CR, LF and NUL; the CR LF between them is ours. HexChat sends raw
            # text as it is given, in the network's charset (UTF-8).
            server.command("QUOTE " + "\r\n".join(group))
            self.pairs_sent += 1 if len(group) == 2 else 0

    # --- HexChat's events
    def take_lines(self):
        """The command lines the game has sent so far, in order. Run before anything from IRC,
        so that what the game said first (a door closed, say) holds for what comes after."""
        if not self.command:
            return
        while True:
            try:
                line = self.command.lines.get_nowait()
            except queue.Empty:
                return
            self.apply(self.core.command_line(line, self.context()))

    def on_privmsg(self, word_eol):
        self.take_lines()
        hidden, actions = self.core.irc_line(word_eol[0], self.context(hexchat.get_context()))
        self.apply(actions)
        return hidden

    def on_isupport(self, words):
        known = self.isupport.setdefault(self.network_of(hexchat.get_context()), {})
        for token in words[3:]:
            name, _, value = token.partition("=")
            if name == "NICKLEN" and value.isdigit() and int(value) > 0:
                known["NICKLEN"] = int(value)
            elif name == "CASEMAPPING" and value:
                known["CASEMAPPING"] = value.lower()

    def registered(self, context):
        self.take_lines()
        server, _ = self.server()
        if not self.same(server, context):
            return
        self.last_network = self.network_of(context)
        self.asked.clear()
        self.pump()
        self.apply(self.core.registered(self.own_nick(context)))

    def nick_changed(self, context, nick):
        server, _ = self.server()
        if self.same(server, context):
            self.apply(self.core.nick_changed(nick))

    def on_ison(self, words):
        if not self.asked:
            return
        asked = self.asked.popleft()
        online = [w.lstrip(":") for w in words[3:] if w.lstrip(":")]
        casemapping = self.context(hexchat.get_context())["casemapping"]
        self.apply(self.core.ison_answer(asked, online, casemapping))

    def tick(self):
        """Every TICK_MS: the game's command lines, the game's replies, the pacing."""
        self.take_lines()
        self.loop.run_once(0)
        self.pump()

    def slow_tick(self):
        self.apply(self.core.tick())

    # --- the game's answers to our deliveries (GameLink events)
    def delivery_failed(self, n, why):
        self.note("buffer %d: %s" % (n, why))
        self.apply(self.core.failed(n))

    def taken(self, n):
        self.apply(self.core.taken(n))

    def acked(self, n):
        self.apply(self.core.acked(n))

    def failed(self, n, why):
        self.delivery_failed(n, why)

    def closed(self, n, outstanding):
        if outstanding:
            self.delivery_failed(n, "the link to the game closed")
        if not any(link.is_open() for link in self.links):
            for i in range(1, BUFFERS + 1):
                if self.core.busy(i):
                    self.apply(self.core.failed(i))

    def status(self):
        server, why = self.server()
        core = self.core
        link = ("serving %s|%s, %d conversation(s)" % (self.service, COMMAND_TOPIC,
                                                      self.command.conversations())
                if self.command else "not serving %s: %s" % (self.service, self.serve_error))
        irc = "%s, %s" % (self.network_of(server) if server else "none",
                          "connected" if self.is_connected(server) else "disconnected")
        if why:
            irc += " (%s)" % why
        paced = bool(hexchat.get_prefs("net_throttle"))
        watch = core.watch
        lines = [
            "link: " + link,
            "IRC network: " + irc,
            "pacing: " + ("HexChat's net_throttle (two seconds a line, one more per 120 bytes)"
                          if paced else "none (net_throttle off)"),
            "door: " + visible(core.door),
            "partner watch: " + ("none" if not watch.nick else
                                 watch.nick + (" (on IRC)" if watch.seen else " (not seen yet)")),
            "queued pairs (waiting for IRC): %d" % self.out_queue.pairs_waiting(),
            "held keys (outbound): %d" % len(core.out_pairer.held),
            "held keys (inbound): %d" % len(core.in_pairer.keys),
            "delivery queue: %d waiting, %d buffer(s) busy" % (len(core.scheduler.queue),
                                                              core.scheduler.busy()),
            "pairs sent: %d" % self.pairs_sent,
        ]
        for line in lines:
            hexchat.prnt("gridwick status: " + line)

    def shutdown(self):
        if self.command:
            self.command.stop()
            self.command = None
        for link in self.links:
            link.events = _Silent()
            link.close()


class _Silent:
    def taken(self, n):
        pass

    acked = taken

    def failed(self, n, why):
        pass

    def closed(self, n, outstanding):
        pass


STATE = None


def _on_privmsg(word, word_eol, userdata):
    return hexchat.EAT_ALL if STATE.on_privmsg(word_eol) else hexchat.EAT_NONE


def _on_005(word, word_eol, userdata):
    STATE.on_isupport(word)
    return hexchat.EAT_NONE


def _on_001(word, word_eol, userdata):
    # After HexChat has taken the welcome itself: the connection counts as up then.
    context = hexchat.get_context()

    def once(_):
        STATE.registered(context)
        return False

    hexchat.hook_timer(1, once)
    return hexchat.EAT_NONE


def _on_303(word, word_eol, userdata):
    STATE.on_ison(word)
    return hexchat.EAT_NONE


def _on_nick_change(word, word_eol, userdata):
    STATE.nick_changed(hexchat.get_context(), word[1])
    return hexchat.EAT_NONE


def _on_tick(userdata):
    STATE.tick()
    return True


def _on_slow_tick(userdata):
    STATE.slow_tick()
    return True


def _on_command(word, word_eol, userdata):
    sub = word[1].lower() if len(word) > 1 else "status"
    arg = word_eol[2].strip() if len(word) > 2 else ""
    if sub == "status":
        STATE.status()
    elif sub in ("network", "service"):
        if sub == "service" and not arg:
            arg = "mIRC"
        hexchat.set_pluginpref("gridwick_" + sub, arg)
        hexchat.prnt("gridwick: %s set to %s" % (sub, visible(arg) or "(the only connected one)"))
        if sub == "service":
            STATE.serve()
        else:
            STATE.pump()
    elif sub == "help":
        for line in HELP.splitlines():
            hexchat.prnt(line)
    else:
        hexchat.prnt("gridwick: unknown argument, see /gridwick help")
    return hexchat.EAT_ALL


def _on_unload(userdata):
    if STATE:
        STATE.shutdown()


def main():
    global STATE
    STATE = Gridwick()
    # Highest priority, before HexChat reads the line: the game's CTCPs never reach HexChat's
    # CTCP handling, its flood guard, its tabs or its logs.
    hexchat.hook_server("PRIVMSG", _on_privmsg, priority=hexchat.PRI_HIGHEST)
    hexchat.hook_server("005", _on_005)
    hexchat.hook_server("001", _on_001)
    hexchat.hook_server("303", _on_303)
    hexchat.hook_print("Your Nick Changing", _on_nick_change)
    hexchat.hook_command("gridwick", _on_command, help=HELP)
    hexchat.hook_timer(TICK_MS, _on_tick)
    hexchat.hook_timer(1000, _on_slow_tick)
    hexchat.hook_unload(_on_unload)
    STATE.serve()
    server, _ = STATE.server()
    if server is not None:
        STATE.last_network = STATE.network_of(server)


if __name__ == "__main__" and hexchat is not None:
    main()
