"""Stand-ins for the desktop's GlobalShortcuts and RemoteDesktop portals:
owns org.freedesktop.portal.Desktop on the session bus (the Wayland test
desktop's own, where no real portal runs) and writes every call it takes, as
one JSON object a line, to --log.

Each portal behaves as told: "ok" answers as a desktop that grants
everything; "error" answers the first call with a D-Bus error; "silent" never
answers it; "cancel" answers the first request with the user's cancel
(Response 1); "absent" leaves the interface out. A test drives the shortcuts
through org.brimvale.FakePortal at /org/brimvale/FakePortal: Press(id) emits
Activated, Release(id) emits Deactivated, for the last bound session.

RemoteDesktop hands out a new restore token at every Start and records
whether that Start would have asked the user (no token it handed out
before); with --remote-dialog-s N such a Start answers the call at once and
its Response (the user's "allow") N seconds later, as a dialog left open."""
import argparse
import json
import sys
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
ROOT = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "org.brimvale.FakePortal"

ARGS = None


def plain(value):
    """A D-Bus value as JSON."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value) if not isinstance(value, float) else value
    return str(value)


def record(**entry):
    entry["time"] = time.time()
    with open(ARGS.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def humanised(trigger):
    """The text a desktop shows for a trigger: "CTRL+ALT+b" -> "Ctrl+Alt+B"."""
    names = {"CTRL": "Ctrl", "ALT": "Alt", "SHIFT": "Shift", "LOGO": "Super"}
    pieces = trigger.split("+")
    return "+".join([names.get(p, p) for p in pieces[:-1]] + [pieces[-1].upper() if len(pieces[-1]) == 1 else pieces[-1]])


def sender_part(sender):
    return sender.lstrip(":").replace(".", "_")


class Shortcuts(dbus.service.Object):
    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender=None, reply=None, error=None):
        record(portal="shortcuts", call="CreateSession")
        self.start_request(ARGS.shortcuts, options, sender, reply, error,
                           lambda: {"session_handle": dbus.String(self.new_session(options, sender, "shortcuts"))})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None, reply=None, error=None):
        listed = plain(shortcuts)
        record(portal="shortcuts", call="BindShortcuts", session=str(session), shortcuts=listed)
        self.bound_session = str(session)

        def answer():
            out = []
            for shortcut_id, props in listed:
                trigger = props.get("preferred_trigger")
                out.append(dbus.Struct((shortcut_id, dbus.Dictionary({
                    "description": dbus.String(props.get("description", "")),
                    "trigger_description": dbus.String(humanised(trigger) if trigger else "unassigned"),
                }, signature="sv")), signature="sa{sv}"))
            return {"shortcuts": dbus.Array(out, signature="(sa{sv})")}
        self.answer_request(options, sender, reply, 0, answer)

    @dbus.service.method(SHORTCUTS, in_signature="osa{sv}", out_signature="")
    def ConfigureShortcuts(self, session, parent, options):
        record(portal="shortcuts", call="ConfigureShortcuts", session=str(session))

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass


class Remote(dbus.service.Object):
    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def CreateSession(self, options, sender=None, reply=None, error=None):
        record(portal="remote", call="CreateSession")
        self.start_request(ARGS.remote_desktop, options, sender, reply, error,
                           lambda: {"session_handle": dbus.String(self.new_session(options, sender, "remote"))})

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        record(portal="remote", call="SelectDevices", session=str(session), options=plain(
            {k: v for k, v in options.items() if k != "handle_token"}))
        self.selected[str(session)] = plain(options)
        return self.answer_request(options, sender, None, 0, dict)

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        chosen = self.selected.get(str(session), {})
        given = chosen.get("restore_token")
        asked = given not in self.tokens
        token = f"fake-token-{len(self.tokens) + 1}"
        self.tokens.add(token)
        record(portal="remote", call="Start", session=str(session), asked_user=asked, restore_token=token)
        results = {"devices": dbus.UInt32(chosen.get("types", 0) & 7)}
        if chosen.get("persist_mode"):
            results["restore_token"] = dbus.String(token)
            results["persist_mode"] = dbus.UInt32(chosen["persist_mode"])
        delay = ARGS.remote_dialog_s if asked else 0
        return self.answer_request(options, sender, None, 0, lambda: results, delay,
                                   lambda: record(portal="remote", call="StartAnswered", session=str(session)))

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        record(portal="remote", call="NotifyKeyboardKeysym", session=str(session), keysym=int(keysym), state=int(state))


class FakePortal(Shortcuts, Remote):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.bound_session = None
        self.selected = {}
        self.tokens = set()
        self.first = {"shortcuts": True, "remote": True}

    def new_session(self, options, sender, kind):
        return f"{ROOT}/session/{sender_part(sender)}/{options['session_handle_token']}"

    def start_request(self, behaviour, options, sender, reply, error, results):
        """The first request of a portal, answered as `behaviour` says."""
        if behaviour == "error":
            error(dbus.exceptions.DBusException("the stand-in portal refuses", name="org.freedesktop.portal.Error.Failed"))
            return
        if behaviour == "silent":
            return  # never answered
        self.answer_request(options, sender, reply, 1 if behaviour == "cancel" else 0, results)

    def answer_request(self, options, sender, reply, code, results, delay_s=0, answered=None):
        """Answers the call with the Request's path, then its Response
        (after `delay_s`, the time a dialog stays open)."""
        path = f"{ROOT}/request/{sender_part(sender)}/{options['handle_token']}"

        def respond():
            message = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
            message.append(dbus.UInt32(code), dbus.Dictionary(results() if code == 0 else {}, signature="sv"),
                           signature="ua{sv}")
            self.bus.send_message(message)
            if answered:
                answered()
            return False
        if reply is not None:
            reply(dbus.ObjectPath(path))
        if delay_s > 0:
            GLib.timeout_add(int(delay_s * 1000), respond)
        else:
            GLib.idle_add(respond)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        versions = {SHORTCUTS: (ARGS.shortcuts, ARGS.shortcuts_version), REMOTE: (ARGS.remote_desktop, 2)}
        if interface not in versions or versions[interface][0] == "absent" or name != "version":
            raise dbus.exceptions.DBusException(f"no property {interface}.{name}",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.UInt32(versions[interface][1])


class Control(dbus.service.Object):
    def __init__(self, bus, portal):
        super().__init__(bus, "/org/brimvale/FakePortal")
        self.portal = portal

    @dbus.service.method(CONTROL, in_signature="s", out_signature="b")
    def Press(self, shortcut_id):
        return self.emit(shortcut_id, True)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="b")
    def Release(self, shortcut_id):
        return self.emit(shortcut_id, False)

    def emit(self, shortcut_id, down):
        session = self.portal.bound_session
        if not session:
            return False
        stamp = dbus.UInt64(int(time.monotonic() * 1000))
        options = dbus.Dictionary({}, signature="sv")
        if down:
            self.portal.Activated(dbus.ObjectPath(session), shortcut_id, stamp, options)
        else:
            self.portal.Deactivated(dbus.ObjectPath(session), shortcut_id, stamp, options)
        record(portal="shortcuts", call="Activated" if down else "Deactivated", id=shortcut_id)
        return True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    behaviours = ("ok", "error", "silent", "cancel", "absent")
    parser.add_argument("--shortcuts", choices=behaviours, default="ok")
    parser.add_argument("--shortcuts-version", type=int, default=2)
    parser.add_argument("--remote-desktop", choices=behaviours, default="ok")
    parser.add_argument("--remote-dialog-s", type=float, default=0,
                        help="seconds a Start that asks the user keeps its dialog open")
    parser.add_argument("--log", required=True)
    ARGS = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = FakePortal(bus)
    Control(bus, portal)
    name = dbus.service.BusName(PORTAL, bus, do_not_queue=True)
    record(portal="fake", call="ready", name=str(name.get_name()))
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
