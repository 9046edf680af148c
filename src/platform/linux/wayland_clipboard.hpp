#pragma once
// The clipboard and the primary selection of a Wayland session, set and read
// through the compositor's clipboard-control protocol (ext-data-control-v1,
// or the wlroots one of the same shape), from a connection and a thread of
// our own: the native Wayland windows paste the compositor's clipboard, not
// Xwayland's, and Xwayland's windows get it from the compositor too.
//
// As on X11, the program that set the clipboard serves it: every read of our
// content arrives as a request on our source, which the thread answers (and
// counts: the compositor does not say which window asked, so a read begun
// after the paste keys counts as the paste of the focused window).
// Snapshots read every type the owner offers, each bounded in size and time.
// Every call waits for the thread for a bounded time; a compositor that
// never answers or a connection that dies makes calls fail within seconds,
// and the next call after a pause connects again.

#include "platform/clipboard.hpp"
#include "platform/desktop_session.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace brimvale::platform::linux {

// Which clipboard this session's windows paste.
enum class ClipboardPath { X11, WaylandDataControl };

// The compositor's clipboard on a Wayland session whose compositor offers
// the clipboard-control protocol; X11 elsewhere (on a Wayland session
// without it, Xwayland's clipboard, which the compositor may refuse to hand
// on to its native windows).
ClipboardPath choose_clipboard_path(const SessionFacts& session, bool data_control_offered);

// Whether the compositor of WAYLAND_DISPLAY offers a seat and a
// clipboard-control manager; false when it does not answer within `bound`.
bool compositor_offers_data_control(std::chrono::milliseconds bound);

class WaylandClipboard : public Clipboard {
public:
    WaylandClipboard() = default;
    ~WaylandClipboard() override;

    // The text in the first of text/plain;charset=utf-8, UTF8_STRING,
    // text/plain, STRING and TEXT the owner offers.
    Result<std::optional<std::string>> text() override;
    // Offered as text/plain;charset=utf-8, UTF8_STRING, text/plain, STRING
    // and TEXT; hidden adds x-kde-passwordManagerHint "secret".
    Result<void> set_text(std::string_view utf8, bool hidden) override;
    // Grows with every new content of the clipboard, ours included.
    Result<std::uint64_t> change_count() override;
    // Fails where the compositor's protocol has no primary selection.
    Result<std::optional<std::string>> primary_text() override;
    Result<void> set_primary_text(std::string_view utf8) override;
    Result<void> release_primary() override;
    // Grows with every read of a content type of our clipboard or primary
    // text (the manager hint aside), whoever asked: the compositor does not
    // tell, so `reader_window` is not used. Answered after a round trip to
    // the compositor, so it holds every read that began before the call (a
    // clipboard manager's among them) and a later reading grows only by
    // reads begun after it.
    Result<std::uint64_t> handed_out_count(std::uint64_t reader_window) override;
    bool confirms_unnamed_reader() const override { return true; }
    // Every MIME type the owner offers, read within a few seconds; an item
    // larger than 64 MiB is left out.
    Result<ClipboardContent> snapshot() override;
    Result<void> restore(const ClipboardContent& content, bool hidden) override;

    class Worker;

private:
    // The thread and its connection, started at first use; after a failed
    // connection calls fail at once for a short while before it is tried
    // again.
    Result<std::shared_ptr<Worker>> worker();

    std::mutex lock_;
    std::shared_ptr<Worker> worker_;
    std::chrono::steady_clock::time_point retry_at_{};
    std::string last_error_;
};

}  // namespace brimvale::platform::linux
