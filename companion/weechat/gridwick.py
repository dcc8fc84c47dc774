# gridwick.py: IRC Gridwick's IRC side as a WeeChat script.
#
# The game (gridwick) never opens a network connection. This script takes the place of
# gridwick-irc inside WeeChat: it serves the game's command topic over the local link
# (docs/link-protocol.md), sends the game's messages as CTCP pairs through the WeeChat
# connection the user already has, and delivers the peer's pairs into the game's four
# receive buffers. Everything runs on WeeChat's own loop (hook_fd); nothing blocks it.
#
# Only WeeChat's script API and Python's standard library are used. The pure parts (frames,
# command lines, pairing, delivery order) import without WeeChat, for the tests.

import collections
import errno
import fcntl
import os
import socket
import stat
import struct
import time
import unicodedata

try:
    import weechat
except ImportError:  # imported by the unit tests
    weechat = None

SCRIPT_NAME = "gridwick"
SCRIPT_AUTHOR = "IRC Gridwick"
SCRIPT_VERSION = "1.0"
SCRIPT_LICENSE = "GPL3"
SCRIPT_DESC = "IRC Gridwick: noughts and crosses over IRC CTCP, for the gridwick game"

GAME_SERVICE = "Grw32"
GAME_TOPIC = "BOARD"
COMMAND_TOPIC = "command"
BUFFERS = 4
KEY_WORD = "GRK"
DATA_WORD = "GRD"
CHAT_KEY = "MESSAGE"

# --------------------------------------------------------------------------------------------
# Text shown to the user: peers choose it, and WeeChat would read control characters in it
# as colours and attributes, so they are shown as \xNN.


def visible(text, limit=160):
    out = []
    for ch in text:
        c = ord(ch)
        if c < 0x20 or 0x7F <= c <= 0x9F:
            out.append("\\x%02x" % c)
        else:
            out.append(ch)
        if len(out) >= limit:
            out.append("...")
            break
    return "".join(out)


def decode_part(raw):
    """One part of an IRC line: UTF-8 when it is valid, Latin-1 otherwise."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


# --------------------------------------------------------------------------------------------
# The link's frames: u32 length, u8 op, u32 seq, then per field u32 n and n bytes of UTF-8.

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

MAX_NICK = 64
_NICK_SPECIAL = set("[]\\`_^{|}")


def is_valid_nick(nick):
    if not 1 <= len(nick) <= MAX_NICK:
        return False
    for i, c in enumerate(nick):
        if ("A" <= c <= "Z") or ("a" <= c <= "z") or c in _NICK_SPECIAL:
            continue
        if ("0" <= c <= "9" or c == "-") and i > 0:
            continue
        return False
    return True


def _addressed(reason, line):
    words = line[len("/ctcp "):].split(" ")
    if len(words) >= 2 and is_valid_nick(words[0]):
        return ("refused", reason, words[0], words[1])
    return ("refused", reason, "", "")


def parse_command(line):
    """("ctcp", nick, word, rest or None) | ("nick",) | ("door", value)
    | ("refused", reason, target, word) | ("unknown",)"""
    ctcp = line.startswith("/ctcp ")
    for bad, why in (("\r", "CR"), ("\n", "LF"), ("\0", "NUL")):
        if bad in line:
            reason = why + " in the command line"
            return _addressed(reason, line) if ctcp else ("refused", reason, "", "")
    if ctcp:
        args = line[len("/ctcp "):]
        nick, sep, tail = args.partition(" ")
        if not nick:
            return _addressed("no nick to send the CTCP to", line)
        if not is_valid_nick(nick):
            return _addressed('not a valid nick: "%s"' % visible(nick), line)
        if not sep:
            return _addressed("no CTCP word for %s" % nick, line)
        word, sep, rest = tail.partition(" ")
        if not word:
            return _addressed("empty CTCP word for %s" % nick, line)
        if "\x01" in word:
            return _addressed("\\x01 in the CTCP word for %s" % nick, line)
        if sep and "\x01" in rest:
            return _addressed("\\x01 in the %s text for %s" % (word, nick), line)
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


class RelayLimits:
    """What the server puts in front of our line when relaying it: ":" NICK "!" ["~"] USER "@"
    HOST. The relayed line must fit in 512 bytes."""

    def __init__(self, nick_bytes=30, user_bytes=10, host_bytes=63):
        self.nick_bytes, self.user_bytes, self.host_bytes = nick_bytes, user_bytes, host_bytes


def max_ctcp_text_bytes(limits, target, word):
    prefix = 1 + limits.nick_bytes + 1 + 1 + limits.user_bytes + 1 + limits.host_bytes
    line = (prefix + len(" PRIVMSG ") + len(target.encode("utf-8")) + len(" :") + 1
            + len(word.encode("utf-8")) + 1 + 1 + 2)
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
    if len(text.encode("utf-8", "surrogatepass")) <= budget:
        return [text]
    prefix = [0]
    for ch in text:
        prefix.append(prefix[-1] + len(ch.encode("utf-8", "surrogatepass")))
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
                dropped.append("key %s to %s never got its data line: dropped" % (k, t))
        self.held.append([target, key, refused])
        return dropped

    def _take(self, target):
        for i in range(len(self.held) - 1, -1, -1):
            if self.held[i][0] == target:
                return self.held.pop(i)
        return None

    def add(self, nick, word, rest):
        """(unit or None, [reasons]) for one executed "/ctcp" line."""
        if word == KEY_WORD:
            key = rest or ""
            if len(key.encode("utf-8")) > max_ctcp_text_bytes(self.limits, nick, word):
                return None, self._hold(nick, key, True) + [
                    "key line to %s too long: not sent" % nick]
            return None, self._hold(nick, key, False)
        if word == DATA_WORD:
            held = self._take(nick)
            if held is None:
                return None, ["data line to %s without its key line: not sent" % nick]
            if held[2]:
                return None, ["data line to %s of a refused key line: not sent" % nick]
            return self._pair(nick, held[1], rest)
        budget = max_ctcp_text_bytes(self.limits, nick, word)
        if budget < 0 or (rest is not None and len(rest.encode("utf-8")) > budget):
            return None, ["CTCP %s to %s too long: not sent" % (word, nick)]
        return Unit(nick, "", [["PRIVMSG %s :%s" % (nick, ctcp_text(word, rest))]]), []

    def _pair(self, target, key, rest):
        budget = max_ctcp_text_bytes(self.limits, target, DATA_WORD)
        if rest is None:
            pieces = [None]
        elif key == CHAT_KEY and budget >= 4:
            pieces = split_text(rest, budget)
        elif len(rest.encode("utf-8")) <= budget:
            pieces = [rest]
        else:
            return None, ["data of %s to %s is %d bytes, at most %d fit in one line: "
                          "pair not sent" % (visible(key), target, len(rest.encode("utf-8")),
                                             max(0, budget))]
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
                return ["key %s to %s dropped: its data line was refused" % (held[1], target)]
        return []

    def discard_held(self, why):
        reasons = ["key %s to %s dropped: %s" % (k, t, why) for t, k, r in self.held if not r]
        self.held = []
        return reasons


class OutQueue:
    """Units waiting to be handed to WeeChat; past the bound the oldest goes whole.

    A GAME unit goes ahead of the MESSAGE units queued before it, and of nothing else (not past
    another key, so not past another move): a player waits for a move, nobody for a chat line.
    A unit of several pairs (a long chat line in pieces) may be passed between two of its
    pairs, since pairs are handed over one at a time (take_pair)."""

    MAX_UNITS = 256

    def __init__(self, max_units=MAX_UNITS):
        self.max_units = max(1, max_units)
        self.units = collections.deque()

    def push(self, unit):
        reason = None
        if len(self.units) >= self.max_units:
            old = self.units.popleft()
            reason = ("outbound queue full (%d messages): dropped the oldest, %s to %s"
                      % (self.max_units, old.key or "a CTCP", old.target))
        at = len(self.units)
        if unit.key == "GAME":
            while at > 0 and self.units[at - 1].key == "MESSAGE":
                at -= 1
        self.units.insert(at, unit)
        return reason

    def take_pair(self):
        """The next pair (or single CTCP) to go, as a unit of its own; None when empty."""
        if not self.units:
            return None
        unit = self.units[0]
        if len(unit.groups) <= 1:
            return self.units.popleft()
        self.units[0] = Unit(unit.target, unit.key, unit.groups[1:])
        return Unit(unit.target, unit.key, unit.groups[:1])

    def take_all(self):
        units, self.units = list(self.units), collections.deque()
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
    if len(nick) > nicklen:
        return None, "nick %s longer than the server's NICKLEN %d" % (visible(nick), nicklen)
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
            if now - since < self.hold_seconds:
                break
            del self.keys[source]
            reasons.append("key %s from %s waited %d s for its data: forgotten"
                           % (visible(key), visible(source), int(self.hold_seconds)))
        return reasons

    def receive(self, source, word, rest):
        """((key, data) or None, [reasons])"""
        reasons = self.expire()
        if word == KEY_WORD:
            key = rest or ""
            if source in self.keys:
                old = self.keys.pop(source)[0]
                reasons.append("key %s from %s replaced by a newer one before its data"
                               % (visible(old), visible(source)))
            elif len(self.keys) >= self.max_sources:
                reasons.append("too many peers with half a message (%d): key %s from %s dropped"
                               % (self.max_sources, visible(key), visible(source)))
                return None, reasons
            self.keys[source] = (key, self.clock())
            return None, reasons
        if word == DATA_WORD:
            held = self.keys.pop(source, None)
            if held is None:
                reasons.append("data from %s without a key: dropped" % visible(source))
                return None, reasons
            return (held[0], rest or ""), reasons
        return None, reasons


class Scheduler:
    """Messages into the four buffers in arrival order: the lowest free buffer, the next only
    after the previous DATAn was TAKEN; a buffer is busy until its DATAn is acknowledged."""

    MAX_QUEUED = 256
    FREE, POKING, TAKEN = 0, 1, 2

    def __init__(self, max_queued=MAX_QUEUED):
        self.max_queued = max(1, max_queued)
        self.queue = collections.deque()  # (message, own)
        self.slots = [self.FREE] * BUFFERS
        self.in_slot = [None] * BUFFERS
        self.door_closed = False

    # Actions: ("deliver", n, message) and ("drop", message, reason); a message is
    # (nick, key, data).
    def peer_message(self, message):
        # The game takes a NICK as its own nick: from a peer it would rewrite the data of every
        # request the game sends afterwards. Only we tell it our nick (own_message).
        if message[1] == "NICK":
            return [("drop", message, "key NICK from %s refused: only this IRC client tells "
                     "the game its nick" % visible(message[0]))]
        if self.door_closed:
            return [("drop", message, "door closed: message %s from %s not delivered"
                     % (visible(message[1]), message[0]))]
        if len(self.queue) >= self.max_queued:
            return [("drop", message, "delivery queue full (%d): message %s from %s dropped"
                     % (self.max_queued, visible(message[1]), message[0]))]
        self.queue.append((message, False))
        return self._pump()

    def own_message(self, message):
        actions = []
        if len(self.queue) >= self.max_queued:
            victim = next((w for w in self.queue if not w[1]), self.queue[0])
            self.queue.remove(victim)
            actions.append(("drop", victim[0], "delivery queue full (%d): message %s from %s "
                            "dropped" % (self.max_queued, visible(victim[0][1]), victim[0][0])))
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
        if self.slots[n - 1] == self.POKING and self.in_slot[n - 1]:
            m = self.in_slot[n - 1]
            actions.append(("drop", m, "the game did not take message %s from %s"
                            % (visible(m[1]), m[0])))
        self.slots[n - 1], self.in_slot[n - 1] = self.FREE, None
        return actions + self._pump()

    def set_door(self, value):
        self.door_closed = value == "closed"
        actions = []
        if self.door_closed:
            for w in [w for w in self.queue if not w[1]]:
                self.queue.remove(w)
                actions.append(("drop", w[0], "door closed: message %s from %s not delivered"
                                % (visible(w[0][1]), w[0][0])))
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


# --------------------------------------------------------------------------------------------
# The link over non-blocking Unix sockets, driven by a loop object with
# watch(fd, handler, write) and unwatch(fd); the handler's ready() is called when its fd may
# be read or written. WeeChat's hook_fd is one such loop; the tests bring a select() one.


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
            # Received is acknowledged before anything is done: the game waits for this ACK
            # and serves nothing meanwhile.
            self.reply(TAKEN, seq)
            self.reply(ACK, seq)
            self.flush()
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

    def __init__(self, loop, folder, service, on_line, topic=COMMAND_TOPIC):
        self.loop, self.folder, self.service = loop, folder, service
        self.topic, self.on_line = topic, on_line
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
            # Held by a server only while it binds; never wait long on WeeChat's loop.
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
        for item, text in (("NICK", nick), ("KEY", key), ("DATA", data)):
            item = "%s%d" % (item, self.n)
            if len(text.encode("utf-8")) > max_poke_text(item):
                return "text too large for one frame"
        for item, text in (("NICK", nick), ("KEY", key), ("DATA", data)):
            self.pending.add(self._send(POKE, ["%s%d" % (item, self.n), text]))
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
# Inside WeeChat.

OPTIONS = {
    "service": ("mIRC", "link service name of the command topic, as typed in the game's "
                        "start-up box"),
    "server": ("", "WeeChat IRC server the game plays on; empty: the only connected one"),
}

HELP = """\
/gridwick status   the link, the IRC server, the door and the queued pairs
/gridwick help     this text

The game (gridwick) links to the service in plugins.var.python.gridwick.service ("mIRC" by
default) and plays over the IRC server in plugins.var.python.gridwick.server (by default the
only connected one). Its CTCP GRK/GRD requests are sent and received here and never shown."""


class WeechatLoop:
    def __init__(self):
        self.hooks = {}  # fd -> (hook, write, handler)

    def watch(self, fd, handler, write):
        old = self.hooks.get(fd)
        if old and old[1] == write and old[2] is handler:
            return
        if old:
            weechat.unhook(old[0])
        hook = weechat.hook_fd(fd, 1, 1 if write else 0, 0, "gridwick_fd_cb", str(fd))
        self.hooks[fd] = (hook, write, handler)

    def unwatch(self, fd):
        old = self.hooks.pop(fd, None)
        if old:
            weechat.unhook(old[0])

    def ready(self, fd):
        entry = self.hooks.get(fd)
        if entry:
            entry[2].ready()


class Gridwick:
    def __init__(self):
        self.loop = WeechatLoop()
        self.folder = link_folder()
        self.command = None
        self.serve_error = None
        self.door = "open"
        self.out_pairer = OutPairer()
        self.out_queue = OutQueue()
        self.in_pairer = InPairer()
        self.scheduler = Scheduler()
        self.links = [GameLink(self.loop, self.folder, n, self) for n in range(1, BUFFERS + 1)]
        self.last_server = ""
        self.known_nick = ""
        self.in_flight = []  # handed to WeeChat, maybe still in its send queue
        self.pairs_sent = 0

    # --- where things are said
    def say(self, text, server=None):
        buffer = ""
        if server:
            buffer = weechat.buffer_search("irc", "server." + server) or ""
        weechat.prnt(buffer, "%sgridwick: %s" % (weechat.prefix("network"), text))

    def report(self, text):
        self.say(visible(text, 400), weechat.config_get_plugin("server") or self.last_server)

    # --- the command topic
    def serve(self):
        if self.command:
            self.command.stop()
            self.command = None
        service = weechat.config_get_plugin("service")
        server = CommandServer(self.loop, self.folder, service, self.on_line)
        self.serve_error = server.start()
        if self.serve_error:
            weechat.prnt("", "%sgridwick: cannot serve the game's link: %s"
                         % (weechat.prefix("error"), self.serve_error))
        else:
            self.command = server
            self.say("serving %s|%s for the game" % (service, COMMAND_TOPIC))

    def on_line(self, line):
        cmd = parse_command(line)
        kind = cmd[0]
        if kind == "ctcp":
            _, nick, word, rest = cmd
            self.out_pairer.limits = self.relay_limits()
            unit, dropped = self.out_pairer.add(nick, word, rest)
            for why in dropped:
                self.report(why)
            if unit:
                self.send(unit)
        elif kind == "nick":
            self.apply(self.scheduler.own_message(self.own_nick_message()))
        elif kind == "door":
            self.door = cmd[1]
            if cmd[1] == "closed":
                for why in self.out_pairer.discard_held("the game has gone"):
                    self.report(why)
            self.apply(self.scheduler.set_door(cmd[1]))
        elif kind == "refused":
            self.report("refused, nothing sent: " + cmd[1])
            if cmd[2]:
                for why in self.out_pairer.refuse(cmd[2], cmd[3]):
                    self.report(why)
        else:
            self.report("unknown command line, nothing sent: " + line)

    # --- the IRC server
    def connected_servers(self):
        names = []
        infolist = weechat.infolist_get("irc_server", "", "")
        if infolist:
            while weechat.infolist_next(infolist):
                if weechat.infolist_integer(infolist, "is_connected"):
                    names.append(weechat.infolist_string(infolist, "name"))
            weechat.infolist_free(infolist)
        return names

    def server(self):
        """(name or None, why not)"""
        chosen = weechat.config_get_plugin("server")
        if chosen:
            return chosen, None
        names = self.connected_servers()
        if len(names) == 1:
            self.last_server = names[0]
            return names[0], None
        if not names:
            return (self.last_server or None), "no IRC server connected"
        return None, ("several IRC servers are connected (%s): set "
                      "plugins.var.python.gridwick.server to one" % ", ".join(names))

    def is_connected(self, name):
        return bool(name) and name in self.connected_servers()

    def own_nick(self, name):
        nick = weechat.info_get("irc_nick", name) if name else ""
        if not nick and name:
            nicks = weechat.config_string(weechat.config_get("irc.server.%s.nicks" % name))
            if not nicks:
                nicks = weechat.config_string(weechat.config_get("irc.server_default.nicks"))
            nick = nicks.split(",")[0].strip()
        return nick

    def own_nick_message(self):
        name, _ = self.server()
        nick = self.own_nick(name)
        return (nick, "NICK", nick)

    def nicklen(self, name):
        value = weechat.info_get("irc_server_isupport_value", "%s,NICKLEN" % name)
        return int(value) if value.isdigit() and int(value) > 0 else MAX_NICK

    def relay_limits(self):
        name, _ = self.server()
        limits = RelayLimits()
        if name:
            nick = len(self.own_nick(name).encode("utf-8"))
            value = weechat.info_get("irc_server_isupport_value", "%s,NICKLEN" % name)
            limits.nick_bytes = max(nick, int(value) if value.isdigit() else 30)
            user = weechat.config_string(weechat.config_get("irc.server.%s.username" % name))
            if not user:
                user = weechat.config_string(weechat.config_get("irc.server_default.username"))
            limits.user_bytes = max(10, len(user.encode("utf-8")) + 1)
        return limits

    def send(self, unit):
        reason = self.out_queue.push(unit)
        if reason:
            self.report(reason)
        name, why = self.server()
        if why and name is None and "several" in why:
            self.report(why)
        self.pump()

    def weechat_queue_busy(self, name):
        """Lines of ours still wait in WeeChat's own high-priority send queue (its anti-flood
        holds them)."""
        hdata = weechat.hdata_get("irc_server")
        server = weechat.hdata_get_list(hdata, "irc_servers")
        while server and weechat.hdata_string(hdata, server, "name") != name:
            server = weechat.hdata_move(hdata, server, 1)
        return bool(server) and bool(weechat.hdata_pointer(hdata, server, "outqueue"))

    def pump(self):
        """Hands WeeChat one pair at a time: the next only once WeeChat has written the
        previous one to the server, so that a disconnect loses no pair that still waited in
        WeeChat's queue (those in flight go again, whole), and so that a move made now waits
        at most for the one pair in WeeChat's queue, not for a long chat line behind it: the
        order (a move ahead of chat) is kept here, in the script's queue. (WeeChat's own
        low-priority queue is out of a script's reach: /quote uses its high-priority one.)"""
        if not self.out_queue.units and not self.in_flight:
            return
        name, _ = self.server()
        if not self.is_connected(name):
            return
        self.last_server = name
        while True:
            if self.weechat_queue_busy(name):
                return
            self.in_flight = []  # written to the server
            if not self.out_queue.units:
                return
            unit = self.out_queue.take_pair()
            self.put_on_wire(name, unit)
            self.in_flight.append(unit)

    def put_on_wire(self, name, unit):
        buffer = weechat.buffer_search("irc", "server." + name) or ""
        for line in unit.lines():
            # The line is data after "/quote -server NAME": nothing in it can start another
            # command, and only /quote may run in this call.
            weechat.command_options(buffer, "/quote -server %s %s" % (name, line),
                                    {"commands": "quote"})
        self.pairs_sent += len(unit.groups)

    def on_disconnected(self, name):
        if name != self.last_server or not self.in_flight:
            return
        # WeeChat dropped its send queue: what was still in it goes again, whole.
        for unit in reversed(self.in_flight):
            self.out_queue.units.appendleft(unit)
            self.pairs_sent -= len(unit.groups)
            self.report("%s to %s cut off by the disconnect: goes again after reconnecting"
                        % (visible(unit.key) or "a CTCP", unit.target))
        self.in_flight = []

    def on_connected(self, name):
        chosen, _ = self.server()
        if name != chosen:
            return
        self.last_server = name
        self.known_nick = self.own_nick(name)
        self.pump()
        self.apply(self.scheduler.own_message(self.own_nick_message()))

    def on_nick(self, name, raw):
        """A NICK line: when it is ours, the game hears the new nick."""
        chosen, _ = self.server()
        source, _, params = parse_irc_line(raw)
        if name != chosen or not source or not params:
            return
        old = source.split("!", 1)[0]
        casemapping = weechat.info_get("irc_server_isupport_value",
                                       "%s,CASEMAPPING" % name) or "rfc1459"
        if irc_lower(old, casemapping) == irc_lower(self.known_nick, casemapping):
            self.known_nick = params[-1]
            self.apply(self.scheduler.own_message((params[-1], "NICK", params[-1])))

    # --- received
    def on_privmsg(self, server_name, raw):
        """The raw line, or "" when it is one of the game's and is hidden."""
        probe = raw if isinstance(raw, bytes) else raw.encode("utf-8", "surrogateescape")
        if b"\x01GR" not in probe:
            return raw
        source, command, params = parse_irc_line(raw)
        if command != "PRIVMSG" or len(params) < 2:
            return raw
        request = parse_ctcp(params[1])
        if not request or request[0] not in (KEY_WORD, DATA_WORD):
            return raw
        casemapping = weechat.info_get("irc_server_isupport_value",
                                       "%s,CASEMAPPING" % server_name) or "rfc1459"
        own = self.own_nick(server_name)
        if irc_lower(params[0], casemapping) != irc_lower(own, casemapping):
            return raw  # not a private message to us: not the game's
        chosen, _ = self.server()
        if server_name != chosen:
            self.say("%s from another server than the game's dropped" % request[0], server_name)
            return ""
        nick, why = source_nick(source, self.nicklen(server_name))
        if why:
            self.report("%s dropped: %s" % (request[0], why))
            return ""
        message, reasons = self.in_pairer.receive(source, request[0], request[1])
        for r in reasons:
            self.report(r)
        if message:
            key, data = message
            if key == "REQUESTS" and not self.scheduler.door_closed:
                self.say("%s asks for a game session (answer in the game)" % visible(nick),
                         server_name)
            self.apply(self.scheduler.peer_message((nick, key, data)))
        return ""

    # --- delivery
    def apply(self, actions):
        for action in actions:
            if action[0] == "deliver":
                _, n, (nick, key, data) = action
                why = self.links[n - 1].deliver(nick, key, data)
                if why:
                    self.delivery_failed(n, "the game is not running (%s|%s: %s)"
                                         % (GAME_SERVICE, GAME_TOPIC, why))
            else:
                self.report(action[2])

    def delivery_failed(self, n, why):
        self.report("buffer %d: %s" % (n, why))
        self.apply(self.scheduler.failed(n))

    def taken(self, n):
        self.apply(self.scheduler.taken(n))

    def acked(self, n):
        self.apply(self.scheduler.acked(n))

    def failed(self, n, why):
        self.delivery_failed(n, why)

    def closed(self, n, outstanding):
        if outstanding:
            self.delivery_failed(n, "the link to the game closed")
        if not any(link.is_open() for link in self.links):
            for i in range(1, BUFFERS + 1):
                if self.scheduler.slots[i - 1] != Scheduler.FREE:
                    self.apply(self.scheduler.failed(i))

    def tick(self):
        for why in self.in_pairer.expire():
            self.report(why)

    def status(self):
        name, why = self.server()
        service = weechat.config_get_plugin("service")
        link = ("serving %s|%s, %d conversation(s)" % (service, COMMAND_TOPIC,
                                                      len(self.command.conversations))
                if self.command else "not serving %s: %s" % (service, self.serve_error))
        irc = "%s, %s" % (name or "none", "connected" if self.is_connected(name) else
                          "disconnected") + (" (%s)" % why if why else "")
        lines = [
            "link: " + link,
            "IRC server: " + irc,
            "door: " + visible(self.door),
            "queued pairs (waiting for IRC): %d" % sum(len(u.groups) for u in self.out_queue.units),
            "pairs in WeeChat's send queue: %d" % sum(len(u.groups) for u in self.in_flight),
            "held keys (outbound): %d" % len(self.out_pairer.held),
            "held keys (inbound): %d" % len(self.in_pairer.keys),
            "delivery queue: %d waiting, %d buffer(s) busy" % (len(self.scheduler.queue),
                                                              self.scheduler.busy()),
            "pairs sent: %d" % self.pairs_sent,
        ]
        for line in lines:
            weechat.prnt("", "gridwick status: " + line)

    def shutdown(self):
        if self.command:
            self.command.stop()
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


def gridwick_fd_cb(data, fd):
    STATE.loop.ready(int(data))
    return weechat.WEECHAT_RC_OK


def gridwick_privmsg_cb(data, modifier, modifier_data, string):
    return STATE.on_privmsg(modifier_data, string)


def gridwick_connected_cb(data, signal, signal_data):
    STATE.on_connected(signal_data)
    return weechat.WEECHAT_RC_OK


def gridwick_nick_cb(data, signal, signal_data):
    STATE.on_nick(signal.split(",", 1)[0], signal_data)
    return weechat.WEECHAT_RC_OK


def gridwick_timer_cb(data, remaining):
    STATE.tick()
    return weechat.WEECHAT_RC_OK


def gridwick_pump_cb(data, remaining):
    STATE.pump()
    return weechat.WEECHAT_RC_OK


def gridwick_disconnected_cb(data, signal, signal_data):
    STATE.on_disconnected(signal_data)
    return weechat.WEECHAT_RC_OK


def gridwick_config_cb(data, option, value):
    if option.endswith(".service"):
        STATE.serve()
    elif option.endswith(".server"):
        STATE.pump()
    return weechat.WEECHAT_RC_OK


def gridwick_command_cb(data, buffer, args):
    args = args.strip()
    if args in ("", "status"):
        STATE.status()
    elif args == "help":
        for line in HELP.splitlines():
            weechat.prnt("", line)
    else:
        weechat.prnt("", "%sgridwick: unknown argument, see /gridwick help"
                     % weechat.prefix("error"))
        return weechat.WEECHAT_RC_ERROR
    return weechat.WEECHAT_RC_OK


def gridwick_unload_cb():
    if STATE:
        STATE.shutdown()
    return weechat.WEECHAT_RC_OK


def main():
    global STATE
    if not weechat.register(SCRIPT_NAME, SCRIPT_AUTHOR, SCRIPT_VERSION, SCRIPT_LICENSE,
                            SCRIPT_DESC, "gridwick_unload_cb", ""):
        return
    for name, (default, desc) in OPTIONS.items():
        if not weechat.config_is_set_plugin(name):
            weechat.config_set_plugin(name, default)
        weechat.config_set_desc_plugin(name, desc)
    STATE = Gridwick()
    weechat.hook_command("gridwick", "IRC Gridwick: the game's link and IRC side",
                         "status || help", HELP, "status || help", "gridwick_command_cb", "")
    weechat.hook_modifier("irc_in_privmsg", "gridwick_privmsg_cb", "")
    weechat.hook_signal("irc_server_connected", "gridwick_connected_cb", "")
    weechat.hook_signal("*,irc_in2_nick", "gridwick_nick_cb", "")
    weechat.hook_config("plugins.var.python.%s.*" % SCRIPT_NAME, "gridwick_config_cb", "")
    weechat.hook_timer(5000, 0, 0, "gridwick_timer_cb", "")
    weechat.hook_timer(100, 0, 0, "gridwick_pump_cb", "")
    weechat.hook_signal("irc_server_disconnected", "gridwick_disconnected_cb", "")
    name, _ = STATE.server()
    if STATE.is_connected(name):
        STATE.known_nick = STATE.own_nick(name)
    STATE.serve()


if __name__ == "__main__" and weechat is not None:
    main()
