#pragma once
// The CLIPBOARD and PRIMARY selections on X11, served from a connection and
// a thread of our own.
//
// Why not GTK on the UI thread: the clipboard strategy runs on a worker while
// the UI thread may be busy, it must work in runs without the GTK shell
// (tests, headless modes), and on X11 the program that last set the clipboard
// must keep answering requests for it. A private connection with a thread that
// owns the selection and answers requests does all three, and XFixes tells it
// of every change of owner, which gives the change counter.
//
// Reads convert every target the owner offers (TARGETS), large transfers
// included (INCR), so a snapshot keeps images and rich text, not just text.
// Calls wait for the thread for a bounded time and fail rather than hang.

#include "platform/clipboard.hpp"

#include <memory>
#include <mutex>

namespace brimvale::platform::linux {

class X11Clipboard : public Clipboard {
public:
    X11Clipboard() = default;
    ~X11Clipboard() override;

    Result<std::optional<std::string>> text() override;
    // Offers UTF8_STRING and text/plain;charset=utf-8 (plus STRING, TEXT and
    // text/plain for ASCII text); hidden adds x-kde-passwordManagerHint
    // "secret", which clipboard managers read as "keep out of history".
    Result<void> set_text(std::string_view utf8, bool hidden) override;
    // Grows on every change of the selection's owner, ours included.
    Result<std::uint64_t> change_count() override;
    Result<std::optional<std::string>> primary_text() override;
    // Offers the text in the same forms as set_text (never marked hidden:
    // clipboard managers do not keep the PRIMARY selection).
    Result<void> set_primary_text(std::string_view utf8) override;
    Result<void> release_primary() override;
    // Grows with every request for a content form of our CLIPBOARD or PRIMARY
    // text that we answered (the manager hint aside); with a window, only the
    // answers the X client that created it took: the requestor's resource id
    // has that client's part (every window of one connection shares it), and
    // the property we wrote was deleted, which the program that asked does
    // after reading it (a request naming the window from another client is
    // answered into the window, where its program leaves it unread).
    Result<std::uint64_t> handed_out_count(std::uint64_t reader_window) override;
    // Under Xwayland (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland")
    // while no X11 window has the focus this fails: the focused Wayland
    // window pastes the compositor's clipboard, which takes ours only when
    // it chooses to (wlroots refuses it then).
    Result<std::optional<std::string>> text_for_focused_window() override;
    Result<ClipboardContent> snapshot() override;
    Result<void> restore(const ClipboardContent& content, bool hidden) override;

    class Worker;

private:
    // Starts the thread and opens the display on first use.
    Result<std::shared_ptr<Worker>> worker();

    std::mutex lock_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace brimvale::platform::linux
