# gridwick.py: IRC Gridwick's IRC side as a WeeChat script.
#
# The game (gridwick) never opens a network connection. This script takes the place of
# gridwick-irc inside WeeChat: it serves the game's command topic over the local link
# (docs/link-protocol.md), sends the game's messages as CTCP pairs through the WeeChat
# connection the user already has, and delivers the peer's pairs into the game's four
# receive buffers. Everything runs on WeeChat's own loop (hook_fd); nothing blocks it.
#
# Only WeeChat's script API and Python's standard library are used. This file is WeeChat's
# side of it; what the scripts share (frames, command lines, pairing, delivery order, the
# link's sockets) is companion/python/gridwick_common.py, which the build puts in at the
# import below: the script a user loads is that one file, share/gridwick/weechat/gridwick.py.
# It imports without WeeChat, for the tests.

try:
    import weechat
except ImportError:  # imported by the unit tests
    weechat = None

from gridwick_common import *  # noqa: F401,F403 (the build puts gridwick_common.py here)

SCRIPT_NAME = "gridwick"
SCRIPT_AUTHOR = "IRC Gridwick"
SCRIPT_VERSION = "1.0"
SCRIPT_LICENSE = "GPL3"
SCRIPT_DESC = "IRC Gridwick: noughts and crosses over IRC CTCP, for the gridwick game"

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


class Gridwick(ScriptHost):
    """Core's actions carried out with WeeChat: the link both ways, the script's queue, the
    server buffers. No partner watch here."""

    def __init__(self):
        super().__init__(WeechatLoop(), watch_partner=False)
        self.out_queue = OutQueue()
        self.last_server = ""
        self.known_nick = ""
        self.in_flight = []  # handed to WeeChat, maybe still in its send queue

    # --- where things are said
    def say(self, text, server=None):
        buffer = ""
        if server:
            buffer = weechat.buffer_search("irc", "server." + server) or ""
        weechat.prnt(buffer, "%sgridwick: %s" % (weechat.prefix("network"), text))

    def report(self, text):
        self.say(visible(text, 400), weechat.config_get_plugin("server") or self.last_server)

    def note(self, text, where=None):
        self.say(text, where)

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
        self.apply(self.core.command_line(line, self.context))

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

    @staticmethod
    def isupport(name, token):
        return weechat.info_get("irc_server_isupport_value", "%s,%s" % (name, token))

    def nicklen(self, name):
        value = self.isupport(name, "NICKLEN")
        return int(value) if value.isdigit() and int(value) > 0 else MAX_NICK

    def casemapping(self, name):
        return self.isupport(name, "CASEMAPPING") or "rfc1459"

    def relay_limits(self, name):
        limits = RelayLimits()
        if name:
            nick = utf8_bytes(self.own_nick(name))
            value = self.isupport(name, "NICKLEN")
            limits.nick_bytes = max(nick, int(value) if value.isdigit() else 30)
            user = weechat.config_string(weechat.config_get("irc.server.%s.username" % name))
            if not user:
                user = weechat.config_string(weechat.config_get("irc.server_default.username"))
            limits.user_bytes = max(10, utf8_bytes(user) + 1)
        return limits

    def context(self, from_server=None):
        """What Core needs to know of WeeChat now; from_server: where an IRC line came from."""
        chosen, _ = self.server()
        on = from_server or chosen
        ctx = {"own_nick": self.own_nick(on), "connected": self.is_connected(chosen),
               "nicklen": self.nicklen(on) if on else MAX_NICK,
               "casemapping": self.casemapping(on) if on else "rfc1459",
               "limits": self.relay_limits(chosen)}
        if from_server is not None:
            ctx["game_server"] = from_server == chosen
        return ctx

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
        self.apply(self.core.registered(self.known_nick))

    def on_nick(self, name, raw):
        """A NICK line: when it is ours, the game hears the new nick."""
        chosen, _ = self.server()
        source, _, params = parse_irc_line(raw)
        if name != chosen or not source or not params:
            return
        old = source.split("!", 1)[0]
        casemapping = self.casemapping(name)
        if irc_lower(old, casemapping) == irc_lower(self.known_nick, casemapping):
            self.known_nick = params[-1]
            self.apply(self.core.nick_changed(params[-1]))

    # --- received
    def on_privmsg(self, server_name, raw):
        """The raw line, or "" when it is one of the game's and is hidden."""
        hidden, actions = self.core.irc_line(raw, lambda: self.context(server_name))
        self.apply(actions, where=server_name)
        return "" if hidden else raw

    def tick(self):
        self.apply(self.core.tick())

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
            "door: " + visible(self.core.door),
            "queued pairs (waiting for IRC): %d" % self.out_queue.pairs_waiting(),
            "pairs in WeeChat's send queue: %d" % sum(len(u.groups) for u in self.in_flight),
        ] + self.queue_status()
        for line in lines:
            weechat.prnt("", "gridwick status: " + line)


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
