#pragma once
// The system clipboard, as text, and the PRIMARY selection beside it (on X11
// the text last selected, which xterm-like terminals paste on Shift+Insert).

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

// One form of the clipboard's content. On X11: a selection target with the
// type and element size (8, 16 or 32 bits) of its property.
struct ClipboardItem {
    std::string format;  // "UTF8_STRING", "image/png", "text/html", ...
    std::string type;    // property type ("UTF8_STRING", "ATOM", ...)
    int bits = 8;
    std::string bytes;   // raw content (32-bit items: 32-bit values in host order)
};

// Everything the clipboard held at one moment, in every form that could be
// read back; no items: it held nothing, or (`unreadable`) its owner answered
// none of the forms it offered.
struct ClipboardContent {
    std::vector<ClipboardItem> items;
    bool unreadable = false;
    bool empty() const { return items.empty(); }
};

// The form under which text is read and snapshotted by the default methods.
inline constexpr std::string_view kClipboardTextFormat = "UTF8_STRING";

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text (UTF-8); nothing when it holds no text.
    virtual Result<std::optional<std::string>> text() = 0;

    // Replaces the clipboard's content with `utf8`. With `hidden` the content
    // is marked for clipboard managers not to keep it in their history.
    virtual Result<void> set_text(std::string_view utf8, bool hidden) = 0;

    // A counter that grows whenever anyone changes the clipboard; two equal
    // readings mean nothing was written in between.
    virtual Result<std::uint64_t> change_count() = 0;

    // The PRIMARY selection's text; nothing when it holds no text.
    virtual Result<std::optional<std::string>> primary_text() = 0;

    // Puts `utf8` on the PRIMARY selection.
    virtual Result<void> set_primary_text(std::string_view utf8) = 0;

    // Gives up the PRIMARY selection when this program holds it, so it holds
    // nothing; when another program holds it nothing changes.
    virtual Result<void> release_primary() = 0;

    // A counter that grows each time another program receives text this
    // program put on the clipboard or the PRIMARY selection; equal readings
    // mean nobody took it between. With `reader_window` (a window id; 0:
    // any program that asked) only what the program showing that window
    // asked for and took counts, so a clipboard manager's copy, or a request
    // another program made in that window's name, is not taken for that
    // window's paste.
    virtual Result<std::uint64_t> handed_out_count(std::uint64_t reader_window) = 0;

    // Whether handed_out_count(0) counts the reads of a window the window
    // system cannot name (a native Wayland window pasting the compositor's
    // clipboard), so a paste into it can be confirmed.
    virtual bool confirms_unnamed_reader() const { return false; }

    // The clipboard's text as a paste into the window that has the focus now
    // would get it, to prove a write arrived. The default answers text().
    // Fails where this program cannot read what that window's program would
    // (the program's windows under Xwayland while a Wayland window has the
    // focus: the compositor keeps a clipboard of its own for it).
    virtual Result<std::optional<std::string>> text_for_focused_window() { return text(); }

    // Everything the clipboard holds now. The default keeps the text only.
    virtual Result<ClipboardContent> snapshot() {
        auto t = text();
        if (!t) return fail(t.error());
        ClipboardContent content;
        if (*t) content.items.push_back({std::string(kClipboardTextFormat), std::string(kClipboardTextFormat), 8, **t});
        return content;
    }

    // Puts a snapshot back, replacing the content; with `hidden` the content
    // is marked as set_text marks it. An empty snapshot changes nothing. The
    // default puts back the text form only.
    virtual Result<void> restore(const ClipboardContent& content, bool hidden) {
        for (const auto& item : content.items) {
            if (item.format == kClipboardTextFormat) return set_text(item.bytes, hidden);
        }
        return {};
    }
};

}  // namespace brimvale::platform
