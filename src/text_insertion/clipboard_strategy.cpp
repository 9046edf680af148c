#include "text_insertion/clipboard_strategy.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "text_insertion/window_helpers.hpp"

#include <algorithm>

namespace brimvale::text_insertion {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstRetryDelay = 50ms;
constexpr auto kMaxRetryDelay = 500ms;

}  // namespace

platform::Result<void> with_clipboard_retries(InsertionClock& clock,
                                              const std::function<platform::Result<void>()>& attempt) {
    auto delay = std::chrono::milliseconds(kFirstRetryDelay);
    for (int n = 1; n <= kClipboardAttempts; ++n) {
        auto r = attempt();
        if (r) return r;
        if (n == kClipboardAttempts) break;
        log::debug(kLog, "Clipboard locked, retry {} in {}ms", n, delay.count());
        clock.sleep(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(kMaxRetryDelay));
    }
    return platform::fail(std::string(kClipboardLockedError));
}

platform::Result<platform::ClipboardContent> snapshot_clipboard(platform::Clipboard& clipboard, InsertionClock& clock) {
    platform::ClipboardContent content;
    auto r = with_clipboard_retries(clock, [&]() -> platform::Result<void> {
        auto s = clipboard.snapshot();
        if (!s) return platform::fail(s.error());
        content = std::move(*s);
        return {};
    });
    if (!r) return platform::fail(r.error());
    return content;
}

void send_ctrl_v(platform::InputInjector& input, bool terminal) {
    bool ok = input.key_down("ctrl").has_value();
    if (terminal) ok = input.key_down("shift").has_value() && ok;
    ok = input.key_down("v").has_value() && ok;
    // Releases go out whatever happened, so no modifier is left down.
    ok = input.key_up("v").has_value() && ok;
    if (terminal) ok = input.key_up("shift").has_value() && ok;
    ok = input.key_up("ctrl").has_value() && ok;
    if (!ok) log::warn(kLog, "SendInput (Ctrl+V) returned 0 — paste may not have been delivered");
}

void restore_clipboard(platform::Clipboard& cb, InsertionClock& clock, const platform::ClipboardContent& snapshot,
                       std::uint64_t sequence, bool hidden) {
    if (snapshot.empty()) {
        log::debug(kLog, "Clipboard: no original content to restore");
        return;
    }
    auto now = cb.change_count();
    if (now && *now != sequence) {
        log::debug(kLog, "Clipboard: external change detected (seq {}→{}), skipping restore", sequence, *now);
        return;
    }
    log::debug(kLog, "Clipboard: restoring {} original format(s)", snapshot.items.size());
    std::uint64_t seen = 0;
    auto acquired = with_clipboard_retries(clock, [&]() -> platform::Result<void> {
        auto c = cb.change_count();
        if (!c) return platform::fail(c.error());
        seen = *c;
        return {};
    });
    if (!acquired) {
        log::warn(kLog, "Failed to restore original clipboard content — clipboard may have changed");
        return;
    }
    if (seen != sequence) {
        log::debug(kLog, "Clipboard: external change detected mid-acquire (seq {}→{}), aborting restore", sequence, seen);
        return;
    }
    if (auto r = cb.restore(snapshot, hidden); !r) {
        log::warn(kLog, "Clipboard: restore_formats failed: {}", r.error());
    }
    log::debug(kLog, "Clipboard: original content restored");
}

AppResult<std::uint64_t> clipboard_strategy(platform::Platform& platform, InsertionClock& clock, std::string_view text,
                                            std::optional<WindowId> target, const SettingsSnapshot& config) {
    const auto chars = static_cast<std::uint64_t>(code_point_count(text));
    const bool hidden = config.get_str("clipboard_behaviour", "hidden") != "visible";
    auto& cb = *platform.clipboard;

    auto snapshot = snapshot_clipboard(cb, clock);
    if (!snapshot) return tl::unexpected(AppError::command(snapshot.error()));
    log::debug(kLog, "Clipboard: snapshotted {} restorable format(s)", snapshot->items.size());

    if (auto w = cb.set_text(text, hidden); !w) return tl::unexpected(AppError::command(w.error()));

    clock.sleep(std::chrono::milliseconds(config.get_u64("insert_paste_delay_ms", kDefaultPasteDelayMs)));
    // The count after our own write: any later change is someone else's.
    const std::uint64_t sequence = cb.change_count().value_or(0);

    const bool terminal = target && is_terminal_class(get_window_class(*platform.windows, *target).value_or(""));
    if (terminal) {
        log::debug(kLog, "Using Ctrl+Shift+V for terminal paste");
    } else {
        log::debug(kLog, "Using Ctrl+V for paste");
    }
    send_ctrl_v(*platform.input, terminal);

    clock.sleep(std::chrono::milliseconds(config.get_u64("insert_restore_delay_ms", kDefaultRestoreDelayMs)));
    restore_clipboard(cb, clock, *snapshot, sequence, hidden);

    log::debug(kLog, "Clipboard insertion complete: {} chars", chars);
    return chars;
}

platform::Result<void> put_text_on_clipboard(platform::Clipboard& clipboard, InsertionClock& clock,
                                             std::string_view text) {
    return with_clipboard_retries(clock, [&] { return clipboard.set_text(text, false); });
}

}  // namespace brimvale::text_insertion
