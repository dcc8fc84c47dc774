#!/usr/bin/python3
"""A screen reader's view of one program, from outside, over the accessibility bus.

    a11y_reader.py APP_NAME

Listens as a screen reader does for the events it speaks: a name that changes, text that is
inserted, a window that is activated or deactivated, the focus that moves. Each event of the
application named APP_NAME is one JSON line on stdout:

    {"event": "object:property-change:accessible-name", "role": "panel", "name": "...",
     "data": "..."}

Commands, one a line on stdin:

    tree    one line {"tree": [...]}: every accessible object of APP_NAME's windows, depth
            first, each {"depth", "role", "name", "description", "states", "actions"}
    quit    ends the reader

It prints {"ready": true} once its listeners are registered, before any event. It uses the
bus it is given (DBUS_SESSION_BUS_ADDRESS, through which the accessibility bus is found), and
nothing else of the desktop.
"""

import json
import sys

import pyatspi
from gi.repository import GLib

EVENTS = (
    "object:property-change:accessible-name",
    "object:text-changed:insert",
    "window:activate",
    "window:deactivate",
    "focus:",
)


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def safe(call, default=""):
    try:
        return call()
    except Exception:  # the object may be gone by the time it is read
        return default


def describe(acc, depth):
    states = safe(lambda: [pyatspi.stateToString(s) for s in acc.getState().getStates()], [])
    actions = []
    action = safe(lambda: acc.queryAction(), None)
    if action is not None:
        actions = [safe(lambda i=i: action.getName(i)) for i in range(action.nActions)]
    return {
        "depth": depth,
        "role": safe(acc.getRoleName),
        "name": safe(lambda: acc.name),
        "description": safe(lambda: acc.description),
        "states": sorted(states),
        "actions": actions,
    }


def walk(acc, depth, out):
    out.append(describe(acc, depth))
    for i in range(safe(lambda: acc.childCount, 0)):
        child = safe(lambda i=i: acc.getChildAtIndex(i), None)
        if child is not None:
            walk(child, depth + 1, out)


def applications(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = safe(lambda i=i: desktop.getChildAtIndex(i), None)
        if app is not None and safe(lambda: app.name) == name:
            yield app


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: a11y_reader.py APP_NAME\n")
        return 2
    app_name = sys.argv[1]

    def on_event(event):
        host = safe(lambda: event.host_application.name)
        if host != app_name:
            return
        emit(
            {
                "event": event.type,
                "role": safe(event.source.getRoleName),
                "name": safe(lambda: event.source.name),
                "data": safe(lambda: str(event.any_data)),
            }
        )

    def on_command(channel, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            pyatspi.Registry.stop()
            return False
        if line.strip() == "tree":
            out = []
            for app in applications(app_name):
                walk(app, 0, out)
            emit({"tree": out})
        return True

    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
    emit({"ready": True})
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
