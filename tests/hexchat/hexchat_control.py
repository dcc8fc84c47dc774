# A test's hand on HexChat: runs each line appended to $HOME/control.in as a HexChat command
# in the server tab of a network ("@NETWORK /command", else the first server tab), and answers
# two questions into $HOME/control.out:
#
#   !ignores   "ignores: N MASK..."  HexChat's ignore list
#   !tabs      "tabs: NETWORK/NAME/TYPE ..."  every tab (TYPE 1 server, 2 channel, 3 dialog)
#
# Loaded only by the tests, beside the game's plugin.

import os

import hexchat

__module_name__ = "gridwick-test-control"
__module_version__ = "1"
__module_description__ = "test control: runs the lines of control.in"

HOME = os.environ["HOME"]
IN_PATH = os.path.join(HOME, "control.in")
OUT_PATH = os.path.join(HOME, "control.out")
position = 0


def answer(text):
    with open(OUT_PATH, "a", encoding="utf-8") as f:
        f.write(text + "\n")


def server_tab(network):
    for ch in hexchat.get_list("channels"):
        if ch.type == 1 and (not network or ch.network.lower() == network.lower()):
            return ch.context
    return hexchat.get_context()


def run(line):
    network = ""
    if line.startswith("@"):
        network, _, line = line[1:].partition(" ")
    if line == "!ignores":
        masks = [i.mask for i in hexchat.get_list("ignore")]
        answer("ignores: %d %s" % (len(masks), " ".join(masks)))
    elif line == "!tabs":
        answer("tabs: " + " ".join("%s/%s/%d" % (ch.network, ch.channel, ch.type)
                                   for ch in hexchat.get_list("channels")))
    else:
        server_tab(network).command(line.lstrip("/"))


def tick(userdata):
    global position
    try:
        with open(IN_PATH, "rb") as f:
            f.seek(position)
            data = f.read()
    except OSError:
        return True
    end = data.rfind(b"\n")
    if end >= 0:
        position += end + 1
        for line in data[:end].decode("utf-8").split("\n"):
            run(line)
    return True


hexchat.hook_timer(50, tick)
