"""The program's tray item on the session bus, read and driven as a tray host
does: the StatusNotifierItem the process exports and the D-Bus menu it
names."""
import re

# AppIndicator's object path of the items, and the mark before a current choice.
ITEM_PATH = "/org/ayatana/NotificationItem"
CURRENT_MARK = "● "
CALL_TIMEOUT_MS = 10_000


def _bus():
    from gi.repository import Gio
    return Gio.bus_get_sync(Gio.BusType.SESSION)


def _call(bus, name, path, interface, method, args=None):
    from gi.repository import Gio
    return bus.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS,
                         None).unpack()


def find_menu(pid):
    """(bus name, menu object path) of the tray item the process `pid`
    exports, or None while it has none."""
    from gi.repository import GLib
    bus = _bus()
    for name in _call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]:
        if not name.startswith(":"):
            continue
        try:
            owner = _call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]
            if owner != pid:
                continue
            tree = _call(bus, name, ITEM_PATH, "org.freedesktop.DBus.Introspectable", "Introspect")[0]
        except GLib.Error:
            continue
        for node in re.findall(r'<node name="([^"]+)"', tree):
            try:
                menu = _call(bus, name, f"{ITEM_PATH}/{node}", "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")))[0]
            except GLib.Error:
                continue
            return name, menu
    return None


def _layout(name, menu):
    from gi.repository import GLib
    return _call(_bus(), name, menu, "com.canonical.dbusmenu", "GetLayout",
                 GLib.Variant("(iias)", (0, -1, ["label"])))[1]


def _label(entry):
    return entry[1].get("label", "").removeprefix(CURRENT_MARK)


def menu_labels(pid):
    """The tray menu of the process `pid`: [(label, [submenu labels])], the
    current choice's mark taken off; None while it exports none."""
    from gi.repository import GLib
    found = find_menu(pid)
    if found is None:
        return None
    try:
        layout = _layout(*found)
    except GLib.Error:
        return None
    return [(_label(entry), [_label(child) for child in entry[2]]) for entry in layout[2] if _label(entry)]


def click(pid, label, found=None):
    """Clicks the top-level menu item labelled `label` as a host does (the
    menu's "clicked" event); `found`: the item's find_menu answer, when
    already known. False while no such item is there."""
    from gi.repository import GLib
    found = found or find_menu(pid)
    if found is None:
        return False
    name, menu = found
    try:
        entry = next((e for e in _layout(name, menu)[2] if _label(e) == label), None)
        if entry is None:
            return False
        _call(_bus(), name, menu, "com.canonical.dbusmenu", "Event",
              GLib.Variant("(isvu)", (entry[0], "clicked", GLib.Variant("s", ""), 0)))
    except GLib.Error:
        return False
    return True
