// A tiny X11 text window for the insertion tests: it records what key presses
// type (after the keyboard map in force at that moment, as a text field
// would), erases a character on BackSpace, pastes the CLIPBOARD on Ctrl+V,
// and rewrites the whole text into a file after every change. The file is
// first written when the window receives the keyboard focus, so a test that
// waits for it types only once keys can arrive.
//
// Usage: x11_text_sink <window title> <output file>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void erase_last(std::string& text) {
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((c & 0xC0) != 0x80) break;  // the first byte of the character
    }
}

void save(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <title> <output file>\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 420, 160, 1, 0, 0xFFFFFF);
    XStoreName(d, w, argv[1]);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(argv[1]), static_cast<int>(std::string(argv[1]).size()));
    XClassHint hint{const_cast<char*>("x11_text_sink"), const_cast<char*>("BrimvaleTextSink")};
    XSetClassHint(d, w, &hint);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(d, w);
    XFlush(d);

    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom paste_prop = XInternAtom(d, "SINK_PASTE", False);
    std::string text;
    bool focused_once = false;

    while (!g_stop) {
        if (XPending(d) == 0) {
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, 100);
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == FocusIn && !focused_once) {
            focused_once = true;
            save(argv[2], text);
        } else if (ev.type == MappingNotify) {
            // The injector remaps spare keys for characters the layout lacks.
            XRefreshKeyboardMapping(&ev.xmapping);
        } else if (ev.type == KeyPress) {
            char buf[32];
            KeySym sym = NoSymbol;
            XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
            if ((ev.xkey.state & ControlMask) && (sym == XK_v || sym == XK_V)) {
                XConvertSelection(d, clipboard, utf8, paste_prop, w, ev.xkey.time);
                continue;
            }
            if (ev.xkey.state & (ControlMask | Mod1Mask)) continue;
            if (sym == NoSymbol) {
                // The key was remapped and its map notification has not
                // reached us yet (a loaded server can send it late): ask the
                // server for the key's symbol now, and say so.
                int per_code = 0;
                KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(ev.xkey.keycode), 1, &per_code);
                if (syms) {
                    sym = syms[(ev.xkey.state & ShiftMask) && per_code > 1 ? 1 : 0];
                    XFree(syms);
                }
                std::fprintf(stderr, "x11_text_sink: stale keymap for keycode %u\n", ev.xkey.keycode);
            }
            if (sym == XK_Return || sym == XK_KP_Enter) append_utf8(text, '\n');
            else if (sym == XK_Tab) append_utf8(text, '\t');
            else if (sym == XK_BackSpace) erase_last(text);
            else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) append_utf8(text, sym);
            else if (sym >= 0x01000100 && sym <= 0x0110FFFF) append_utf8(text, sym - 0x01000000);
            else continue;  // modifiers and keys that type nothing
            save(argv[2], text);
        } else if (ev.type == SelectionNotify && ev.xselection.property != None) {
            Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, w, paste_prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after,
                                   &data) == Success &&
                data) {
                if (format == 8) text.append(reinterpret_cast<char*>(data), n);
                XFree(data);
                save(argv[2], text);
            }
        }
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return 0;
}
