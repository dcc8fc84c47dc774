# gridwick_common.py: what IRC Gridwick's Python scripts for IRC clients share, the WeeChat
# script (companion/weechat/weechat_host.py) and the HexChat plugin
# (companion/hexchat/hexchat_host.py): the link's frames and sockets, the game's command
# lines, pairing and splitting out, pairing and delivery order in, the partner watch, and
# Core, which decides what to do about each, as actions a host carries out with its client.
#
# A client loads one file. The build puts this text into each host's file, at the line that
# imports it (companion/python/assemble_script.cmake), and installs the result as gridwick.py;
# nothing here may touch a client's API. Only Python's standard library is used.
#
# On the link, every message is one frame (all integers big-endian; docs/link-protocol.md):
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

import collections
import errno
import fcntl
import os
import select
import socket
import stat
import struct
import time
import unicodedata

GAME_SERVICE = "Grw32"
GAME_TOPIC = "BOARD"
COMMAND_TOPIC = "command"
BUFFERS = 4
KEY_WORD = "GRK"
DATA_WORD = "GRD"
CHAT_KEY = "MESSAGE"
MOVE_KEY = "GAME"
MAX_NICK = 64


class Why(str):
    """A reason for a status line: the text itself, which is what a host shows, carrying the
    code every companion shares for it (tests/vectors)."""

    def __new__(cls, code, text):
        why = super().__new__(cls, text)
        why.code = code
        return why

    @property
    def text(self):
        return str(self)

    def __repr__(self):
        return "Why(%r, %r)" % (self.code, str(self))


# --------------------------------------------------------------------------------------------
# Text. Peers choose what we show, and a client would read control characters in it as colours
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
        self.next = 0  # the first group not yet handed to the client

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
    """Units waiting to be handed to the client: while IRC is down, and for as long as the
    host holds them back (its client's own queue busy, its pacing). Past the bound the oldest
    unit is dropped whole.

    They go one pair at a time, in arrival order, but that a GAME unit goes ahead of the
    MESSAGE units queued before it, and of nothing else: never ahead of another key (so never
    ahead of another move), never between the two lines of a pair; chat keeps its order among
    itself. A player waits for a move, nobody for a chat line. A unit of several pairs (a long
    chat line in pieces) may be passed between two of its pairs."""

    MAX_UNITS = 256

    def __init__(self, max_units=MAX_UNITS):
        self.max_units = max(1, max_units)
        self.units = collections.deque()  # in arrival order

    def push(self, unit):
        """None, or the Why of the unit dropped to make room."""
        reason = None
        if len(self.units) >= self.max_units:
            old = self.units.popleft()
            reason = Why("queue-full", "outbound queue full (%d messages): dropped the oldest, "
                         "%s to %s" % (self.max_units, old.key or "a CTCP", old.target))
        self.units.append(unit)
        return reason

    def pairs_waiting(self):
        return sum(len(u.groups) - u.next for u in self.units)

    def _next_index(self):
        for i, unit in enumerate(self.units):
            if unit.key == MOVE_KEY:
                return i
            if unit.key != CHAT_KEY:
                break
        return 0

    def _take_group(self, i):
        unit = self.units[i]
        group = unit.groups[unit.next]
        unit.next += 1
        if unit.next >= len(unit.groups):
            del self.units[i]
        return unit, group

    def take_pair(self):
        """The next pair (or single CTCP) to go, as a unit of its own; None when empty."""
        if not self.units:
            return None
        unit, group = self._take_group(self._next_index())
        return Unit(unit.target, unit.key, [group])

    def take_all(self):
        """Every unit that waits, whole, in the order they go."""
        units = []
        while self.units:
            unit = self.units[self._next_index()]
            self.units.remove(unit)
            units.append(unit)
        return units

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
    if any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c == " " for c in source):
        return None, "control characters in the source %s" % visible(source)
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
            return [self._drop(message, "peer-nick", "key %s from %s refused: only this IRC "
                               "client tells the game its nick")]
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


class NoWatch:
    """In Watch's place for a host that watches no partner: it asks nothing, and nobody
    leaves."""

    nick, seen = "", False

    def set_door(self, value, connected):
        return []

    def connected(self):
        return []

    def tick(self):
        return []

    def answer(self, asked, online, casemapping):
        return []


class Core:
    """Everything a script decides, without its client: the game's command lines in, IRC
    lines in, the game's answers to deliveries, and what to do about each, as actions:

      ("send", unit)            queue a message for IRC (OutQueue)
      ("deliver", n, message)   poke message (nick, key, data) into buffer n
      ("report", Why)           a status line about something refused or dropped
      ("note", text)            any other status line
      ("ison", nick)            ask the server whether nick is on IRC (only with the watch)

    context is a function that returns what the host knows now, called only when a line
    needs it: a dict of own_nick, nicklen, casemapping, connected, limits, and game_server
    (False when a line came from another server than the game's)."""

    def __init__(self, clock=time.monotonic, watch_partner=True):
        self.door = "open"
        self.out_pairer = OutPairer()
        self.in_pairer = InPairer(clock=clock)
        self.scheduler = Scheduler()
        self.watch = Watch(clock=clock) if watch_partner else NoWatch()

    @staticmethod
    def _reports(reasons):
        return [("report", why) for why in reasons]

    @staticmethod
    def _scheduled(actions):
        return [("report", a[2]) if a[0] == "drop" else a for a in actions]

    def command_line(self, line, context):
        cmd = parse_command(line)
        kind = cmd[0]
        if kind == "ctcp":
            ctx = context()
            if ctx.get("limits"):
                self.out_pairer.limits = ctx["limits"]
            unit, dropped = self.out_pairer.add(cmd[1], cmd[2], cmd[3])
            return self._reports(dropped) + ([("send", unit)] if unit else [])
        if kind == "nick":
            own = context()["own_nick"]
            return self._scheduled(self.scheduler.own_message((own, "NICK", own)))
        if kind == "door":
            value = cmd[1]
            self.door = value
            actions = []
            if value == "closed":
                actions += self._reports(self.out_pairer.discard_held("the game has gone"))
            actions += self._scheduled(self.scheduler.set_door(value))
            actions += self.watch.set_door(value, context().get("connected"))
            return actions
        if kind == "refused":
            why = cmd[1]
            actions = [("report", Why(why.code, "refused, nothing sent: " + why.text))]
            if cmd[2]:
                actions += self._reports(self.out_pairer.refuse(cmd[2], cmd[3]))
            return actions
        return [("report", Why("unknown", "unknown command line, nothing sent: " + line))]

    def irc_line(self, raw, context):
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
        ctx = context()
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
# A client's own fd hook is one such loop; SelectLoop is one for a host without one, and for
# the tests.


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


class FramedSocket:
    """A non-blocking Unix socket that speaks link frames: the two ends of the link we hold,
    our command topic's conversations and the game's receive buffers, read and write alike.
    handle(op, seq, fields) takes each frame and returns False to end the conversation (once
    what it replied has gone); closed() follows the close."""

    MAX_PENDING_OUT = None  # bytes left unsent past which the peer is given up on

    def __init__(self, loop):
        self.loop = loop
        self.sock = None
        self.fd = None
        self.reader = FrameReader()
        self.out = bytearray()

    def attach(self, sock):
        self.sock, self.fd = sock, sock.fileno()
        self.reader, self.out = FrameReader(), bytearray()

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
        if self.MAX_PENDING_OUT is not None and len(self.out) > self.MAX_PENDING_OUT:
            return self.close()
        self.loop.watch(self.fd, self, bool(self.out))

    def close(self):
        if self.sock is None:
            return
        self.loop.unwatch(self.fd)
        self.sock.close()
        self.sock = None
        self.closed()

    def handle(self, op, seq, fields):
        raise NotImplementedError

    def closed(self):
        pass


class Conversation(FramedSocket):
    """One accepted conversation on our command topic."""

    MAX_PENDING_OUT = 1 << 20

    def __init__(self, server, sock):
        super().__init__(server.loop)
        self.server = server
        self.connected = False
        self.attach(sock)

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
            if fold(fields[0]) != "":
                self.reply(NACK, seq, ["no such item"])
                return True
            self.server.text = fields[1]
            if self.server.hand_over_first:
                # Only queued for another thread, which does the work: queued first, so that
                # nothing that reaches the client after the game has its answer comes before it.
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
            if fold(fields[0]) != "":
                self.reply(NACK, seq, ["no such item"])
            else:
                self.reply(DATA, seq, [self.server.text])
            return True
        return False

    def reply(self, op, seq, fields=()):
        self.out += encode_frame(op, seq, fields)

    def closed(self):
        self.server.conversations.discard(self)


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
            # Held by a server only while it binds; never wait long on the client's loop.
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
            except (BlockingIOError, InterruptedError):
                return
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


class GameLink(FramedSocket):
    """One conversation with the game's "Grw32"/"BOARD", for one receive buffer. Pokes are
    pipelined behind the CONNECT; replies come back by seq."""

    def __init__(self, loop, folder, n, events):
        super().__init__(loop)
        self.folder, self.n, self.events = folder, n, events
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
        self.attach(sock)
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
        if any(utf8_bytes(text) > max_poke_text(item) for item, text in pokes):
            return "text too large for one frame"
        for item, text in pokes:
            self.pending.add(self._send(POKE, [item, text]))
        self.data_seq = self.seq
        self.flush()
        return None

    def handle(self, op, seq, fields):
        if seq == self.connect_seq:
            self.connect_seq = None
            return op == ACK
        if seq not in self.pending:
            return True  # a reply we no longer wait for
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
            return False
        return self.sock is not None

    def closed(self):
        outstanding = bool(self.pending)
        self.pending.clear()
        self.data_seq = None
        self.events.closed(self.n, outstanding)


# --------------------------------------------------------------------------------------------
# A host: what each script does alike with Core's actions and with the game's answers to its
# deliveries. The host's own class adds its client's side of it: send(unit) (the unit to IRC),
# report(text) and note(text, where) (a status line, where names the server a line came from
# when it is known), and, where the partner is watched, ison(nick).


class ScriptHost:
    def __init__(self, loop, watch_partner):
        self.loop = loop
        self.folder = link_folder()
        self.core = Core(watch_partner=watch_partner)
        self.command = None
        self.serve_error = None
        self.links = [GameLink(loop, self.folder, n, self) for n in range(1, BUFFERS + 1)]
        self.pairs_sent = 0

    def apply(self, actions, where=None):
        for action in actions:
            kind = action[0]
            if kind == "send":
                self.send(action[1])
            elif kind == "deliver":
                _, n, (nick, key, data) = action
                why = self.links[n - 1].deliver(nick, key, data)
                if why:
                    self.delivery_failed(n, "the game is not running (%s|%s: %s)"
                                         % (GAME_SERVICE, GAME_TOPIC, why))
            elif kind == "report":
                self.report(action[1])
            elif kind == "note":
                self.note(action[1], where)
            elif kind == "ison":
                self.ison(action[1])

    def ison(self, nick):
        raise NotImplementedError("a host that watches the partner asks its server")

    def queue_status(self):
        """The status lines of what waits in Core."""
        core = self.core
        return [
            "held keys (outbound): %d" % len(core.out_pairer.held),
            "held keys (inbound): %d" % len(core.in_pairer.keys),
            "delivery queue: %d waiting, %d buffer(s) busy" % (len(core.scheduler.queue),
                                                              core.scheduler.busy()),
            "pairs sent: %d" % self.pairs_sent,
        ]

    # --- the game's answers to our deliveries (GameLink events)
    def delivery_failed(self, n, why):
        self.report("buffer %d: %s" % (n, why))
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
