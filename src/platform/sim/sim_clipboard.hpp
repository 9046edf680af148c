#pragma once
// Simulated clipboard and PRIMARY selection, with a record of every content
// the clipboard held and a count of the pastes that took the program's text.

#include "platform/clipboard.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::sim {

struct SimClipboardEntry {
    std::optional<std::string> text;  // nothing: emptied, or non-text content
    bool hidden = false;              // written with the no-history mark
    bool external = false;            // written by "another program" (the test)
};

class SimClipboard : public Clipboard {
public:
    Result<std::optional<std::string>> text() override;
    Result<void> set_text(std::string_view utf8, bool hidden) override;
    Result<std::uint64_t> change_count() override;
    Result<std::optional<std::string>> primary_text() override;
    Result<void> set_primary_text(std::string_view utf8) override;
    Result<void> release_primary() override;
    Result<std::uint64_t> handed_out_count(std::uint64_t reader_window) override;
    bool confirms_unnamed_reader() const override { return confirms_unnamed_.load(); }

    // Counts reads as the compositor's clipboard does: whoever reads, so a
    // paste into a window nobody can name can be confirmed.
    void set_confirms_unnamed_reader(bool confirms) { confirms_unnamed_.store(confirms); }

    // The simulated program of window `reader` (each window is a program of
    // its own; another id stands for a program without windows, such as a
    // clipboard manager) reads the clipboard's (or PRIMARY's) text now,
    // counted as handed out to it when this program put it there.
    std::optional<std::string> paste_clipboard(std::uint64_t reader);
    std::optional<std::string> paste_primary(std::uint64_t reader);
    // Another program selects text (nothing: it gives the selection up).
    void set_external_primary(std::optional<std::string> text);
    std::optional<std::string> current_primary() const;

    // Another program writes the clipboard (nothing: non-text content).
    void set_external(std::optional<std::string> text);
    // The content now, for inspection; never fails and consumes no failure.
    std::optional<std::string> current_text() const;
    // Every content in order, the initial empty one excluded.
    std::vector<SimClipboardEntry> history() const;
    // The next `calls` calls of the interface fail with `error` (a clipboard
    // held by another program).
    void fail_next(std::size_t calls, std::string error);
    // While on, set_text answers success and changes nothing, as a
    // compositor that refuses an Xwayland clipboard owner leaves the
    // clipboard the focused window pastes as it was.
    void refuse_writes(bool refuse);

private:
    std::optional<std::string> take_failure();

    mutable std::mutex lock_;
    std::atomic<bool> confirms_unnamed_{false};
    std::optional<std::string> text_;
    std::uint64_t changes_ = 0;
    bool text_ours_ = false;
    std::optional<std::string> primary_;
    bool primary_ours_ = false;
    std::uint64_t handed_out_ = 0;
    std::map<std::uint64_t, std::uint64_t> handed_to_;  // per reader
    std::vector<SimClipboardEntry> history_;
    std::size_t failures_left_ = 0;
    bool refuse_writes_ = false;
    std::string failure_;
};

}  // namespace brimvale::platform::sim
