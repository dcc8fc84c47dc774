# gridwick.py: IRC Gridwick's IRC side as a HexChat Python plugin (hexchat-python3).
#
# The game (gridwick) never opens a network connection. This plugin takes the place of
# gridwick-irc inside HexChat: it serves the game's command topic over the local link
# (docs/link-protocol.md), sends the game's messages as CTCP pairs through the HexChat
# connection the user already has, and delivers the peer's pairs into the game's four
# receive buffers.
#
# HexChat's plugin API has no file-descriptor hook. The command topic is served by a worker
# thread that answers every poke at once (the game waits for that acknowledgement and serves
# nothing meanwhile) and hands each line to HexChat's main thread, which takes the lines, the
# game's replies to our deliveries and the pacing every 20 ms from a timer. The thread calls
# nothing of HexChat's.
#
# Only HexChat's Python API and Python's standard library are used. This file is HexChat's
# side of it; what the scripts share (frames, command lines, pairing, splitting, delivery
# order, the partner watch, the link's sockets) is companion/python/gridwick_common.py, which
# the build puts in at the import below: the plugin a user loads is that one file,
# share/gridwick/hexchat/gridwick.py. It imports without HexChat, for the tests.

import queue
import threading

try:
    import hexchat
except ImportError:  # imported by the unit tests
    hexchat = None

from gridwick_common import *  # noqa: F401,F403 (the build puts gridwick_common.py here)

__module_name__ = "gridwick"
__module_version__ = "1.0"
__module_description__ = "IRC Gridwick: noughts and crosses over IRC CTCP, for the gridwick game"

TICK_MS = 20
# HexChat's channel-list flag for a server whose MOTD (or its absence) has been said: registered.
END_OF_MOTD = 8


class PacedQueue(OutQueue):
    """The plugin's queue (OutQueue's order and bound), paced as HexChat paces.

    HexChat paces what it sends by itself when net_throttle is on: each line costs it two
    seconds and one more per 120 bytes, and it sends while it owes less than about ten
    seconds, first come first served. The plugin hands HexChat a pair only when HexChat would
    send it at once (the same cost, counted here for our own lines, within a smaller
    allowance so that HexChat's clock never finds it owing), so that pairs wait here, where
    they can be ordered, rather than in HexChat's queue. Chat never takes the last part of
    the allowance: it leaves the cost of one move pair."""

    ALLOWANCE = 8.0  # seconds owed, HexChat's own ten less its clock's whole seconds
    MOVE_PAIR = 4.0  # two short lines

    def __init__(self, max_units=OutQueue.MAX_UNITS, clock=time.monotonic):
        super().__init__(max_units)
        self.clock = clock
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

    def spend(self, line):
        """A line of ours that went past the queue (an ISON) owes its cost too."""
        self._settle()
        if self.paced:
            self.owed += self.cost(line)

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
            cost, need = self._need(self.units[i])
            if self.paced and self.owed > 0 and self.owed + need > self.ALLOWANCE:
                break
            if self.paced:
                self.owed += cost
            out.append(self._take_group(i)[1])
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


# ============================================================================================
# Inside HexChat.

HELP = """\
/gridwick status          the link, the IRC network, the door and the queued pairs
/gridwick network [NAME]  the HexChat network the game plays on (empty: the only connected one)
/gridwick service [NAME]  the game's link name, as typed in its start-up box (default mIRC)
/gridwick help            this text

The game's CTCP GRK/GRD requests are sent and received here and never shown."""


class Gridwick(ScriptHost):
    """Core's actions carried out with HexChat: the link both ways, the pacing, the tabs."""

    def __init__(self):
        # The game links, polled from the main thread's timer.
        super().__init__(SelectLoop(), watch_partner=True)
        self.out_queue = PacedQueue()
        self.service = ""
        self.isupport = {}  # network -> {NICKLEN, CASEMAPPING}
        self.asked = collections.deque()
        self.last_network = ""
        self.said_which = ""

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

    def is_connected(self, context):
        """Registered: HexChat's tab has its connection and the server's welcome is over. Its
        "server" info is there from the moment the socket connects, and a line sent while the
        registration still runs is refused (451) and lost."""
        if not (context and context.get_info("server")):
            return False
        return any(ch.context == context and ch.flags & END_OF_MOTD for ch in self.server_tabs())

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
    def note(self, text, where=None):
        context, _ = self.server()
        if context is None and self.last_network:
            for ch in self.server_tabs():
                if self.network_of(ch.context) == self.last_network:
                    context = ch.context
        (context or hexchat).prnt("gridwick: " + visible(text, 400))

    def report(self, text):
        self.note(text)

    def ison(self, nick):
        context, _ = self.server()
        if self.is_connected(context):
            line = "ISON :" + nick
            context.command("QUOTE " + line)
            self.out_queue.spend(line)
            self.asked.append(nick)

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
    def send(self, unit):
        reason = self.out_queue.push(unit)
        if reason:
            self.note(reason)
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
            self.apply(self.core.command_line(line, self.context))

    def on_privmsg(self, word_eol):
        self.take_lines()
        where = hexchat.get_context()
        hidden, actions = self.core.irc_line(word_eol[0], lambda: self.context(where))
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

    def status(self):
        server, why = self.server()
        link = ("serving %s|%s, %d conversation(s)" % (self.service, COMMAND_TOPIC,
                                                      self.command.conversations())
                if self.command else "not serving %s: %s" % (self.service, self.serve_error))
        irc = "%s, %s" % (self.network_of(server) if server else "none",
                          "connected" if self.is_connected(server) else "disconnected")
        if why:
            irc += " (%s)" % why
        paced = bool(hexchat.get_prefs("net_throttle"))
        watch = self.core.watch
        lines = [
            "link: " + link,
            "IRC network: " + irc,
            "pacing: " + ("HexChat's net_throttle (two seconds a line, one more per 120 bytes)"
                          if paced else "none (net_throttle off)"),
            "door: " + visible(self.core.door),
            "partner watch: " + ("none" if not watch.nick else
                                 watch.nick + (" (on IRC)" if watch.seen else " (not seen yet)")),
            "queued pairs (waiting for IRC): %d" % self.out_queue.pairs_waiting(),
        ] + self.queue_status()
        for line in lines:
            hexchat.prnt("gridwick status: " + line)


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
