"""A GTK editor window for the real-shell insertion cases: one GtkTextView
filling a window titled argv[1]; whatever the view holds is written to the
file argv[2] (replaced whole, at most every 0.1 s while it changes), so a
test reads what a user would see in the editor.

Run with /usr/bin/python3 (python3-gi and GTK 3).
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

title, out = sys.argv[1], sys.argv[2]
window = Gtk.Window(title=title)
window.set_default_size(480, 300)
window.move(40, 60)
window.connect("destroy", Gtk.main_quit)
scroller = Gtk.ScrolledWindow()
view = Gtk.TextView()
view.set_wrap_mode(Gtk.WrapMode.CHAR)
scroller.add(view)
window.add(scroller)
buffer = view.get_buffer()
dirty = [True]


def changed(_buffer):
    dirty[0] = True


def flush():
    if dirty[0]:
        dirty[0] = False
        text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        with open(out + ".tmp", "w") as f:
            f.write(text)
        os.replace(out + ".tmp", out)
    return True


buffer.connect("changed", changed)
GLib.timeout_add(100, flush)
window.show_all()
view.grab_focus()
Gtk.main()
