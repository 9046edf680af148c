#include "text_insertion/clipboard_strategy.hpp"

#include "log/log.hpp"
#include "platform/compositor_windows.hpp"
#include "platform/platform.hpp"
#include "text_insertion/window_helpers.hpp"

#include <fmt/format.h>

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

platform::InputInjector& paste_keys_of(platform::Platform& platform, const SettingsSnapshot& config) {
    if (platform.paste_keys && config.get_bool("paste_through_uinput", false)) return *platform.paste_keys;
    return *platform.input;
}

void send_ctrl_v(platform::InputInjector& input, bool terminal) {
    send_paste_keys(input, terminal ? TerminalPaste::CtrlShiftV : TerminalPaste::None);
}

void send_paste_keys(platform::InputInjector& input, TerminalPaste paste, bool unnamed_focus) {
    const bool shift = paste != TerminalPaste::None;
    const bool ctrl = paste != TerminalPaste::PrimaryShiftInsert;
    const std::string_view key = ctrl ? "v" : "insert";
    if (unnamed_focus) {
        std::vector<std::string_view> modifiers;
        if (ctrl) modifiers.push_back("ctrl");
        if (shift) modifiers.push_back("shift");
        if (auto r = input.key_chord(modifiers, key); !r) {
            log::warn(kLog, "The paste keys ({}) did not go out: {}", paste_keys_name(paste), r.error());
        }
        return;
    }
    bool ok = true;
    if (ctrl) ok = input.key_down("ctrl").has_value();
    if (shift) ok = input.key_down("shift").has_value() && ok;
    ok = input.key_down(key).has_value() && ok;
    // Releases go out whatever happened, so no modifier is left down.
    ok = input.key_up(key).has_value() && ok;
    if (shift) ok = input.key_up("shift").has_value() && ok;
    if (ctrl) ok = input.key_up("ctrl").has_value() && ok;
    if (!ok) log::warn(kLog, "SendInput ({}) returned 0 — paste may not have been delivered", paste_keys_name(paste));
}

void restore_clipboard(platform::Clipboard& cb, InsertionClock& clock, const platform::ClipboardContent& snapshot,
                       std::uint64_t sequence, bool hidden) {
    if (snapshot.unreadable) {
        log::warn(kLog, "Clipboard: the user's content could not be read before the paste, so it is not put back");
        return;
    }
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

std::string paste_not_taken_text(TerminalPaste paste) {
    return fmt::format("The target window did not take the paste ({}): its program never read the text",
                       paste_keys_name(paste));
}

bool pastes_into_unnamed_focus(platform::Platform& platform) {
    return platform.input->types_into_unnamed_focus() && platform.clipboard->confirms_unnamed_reader();
}

AppResult<std::uint64_t> clipboard_strategy(platform::Platform& platform, InsertionClock& clock, std::string_view text,
                                            std::optional<WindowId> target, const SettingsSnapshot& config) {
    const auto chars = static_cast<std::uint64_t>(code_point_count(text));
    const bool hidden = config.get_str("clipboard_behaviour", "hidden") != "visible";
    auto& cb = *platform.clipboard;
    TerminalPaste paste = target ? terminal_paste_of_window(*platform.windows, *target) : TerminalPaste::None;
    // Only a read by the program of the window the keys go to is its paste:
    // a clipboard manager copies every new text too. With no such window no
    // read could confirm it, so the user's clipboard is left alone, unless
    // the keys and the clipboard both go through the compositor: it hands
    // its clipboard to the window it has focused, which it alone knows (the
    // X11 window named active may be one it left), so then the paste goes
    // to that window, named or not.
    const bool through_compositor = !target && pastes_into_unnamed_focus(platform);
    const WindowId reader = target ? *target : through_compositor ? 0 : foreground_window(*platform.windows);
    const bool unnamed = reader == 0;
    if (unnamed && !through_compositor) {
        return tl::unexpected(AppError::command(paste_not_taken_text(paste)).with_code(ErrorCode::Unsupported));
    }
    if (through_compositor) log::debug(kLog, "Clipboard: pasting into the window the compositor has focused");
    // A window nobody can name is of no known kind: Shift+Insert with the
    // text on both selections pastes in editors (the clipboard) and in
    // terminals (the primary selection) alike; Ctrl+V where the compositor
    // has no primary selection for us.
    if (unnamed) paste = TerminalPaste::PrimaryShiftInsert;

    auto snapshot = snapshot_clipboard(cb, clock);
    if (!snapshot) return tl::unexpected(AppError::command(snapshot.error()));
    log::debug(kLog, "Clipboard: snapshotted {} restorable format(s)", snapshot->items.size());
    // The user's selection, put back after the paste (text only: it is
    // whatever text was last selected).
    std::optional<std::string> user_primary;
    if (paste == TerminalPaste::PrimaryShiftInsert) {
        auto p = cb.primary_text();
        if (p) {
            user_primary = *p;
        } else if (unnamed && platform::is_unsupported(p.error())) {
            log::info(kLog, "No primary selection to paste from on this desktop; pasting with Ctrl+V");
            paste = TerminalPaste::None;
        } else {
            log::debug(kLog, "PRIMARY selection unreadable ({}); it is given up after the paste", p.error());
        }
    }
    const bool primary = paste == TerminalPaste::PrimaryShiftInsert;

    if (auto w = cb.set_text(text, hidden); !w) return tl::unexpected(AppError::command(w.error()));
    if (primary) {
        if (auto w = cb.set_primary_text(text); !w) return tl::unexpected(AppError::command(w.error()));
    }

    clock.sleep(std::chrono::milliseconds(config.get_u64("insert_paste_delay_ms", kDefaultPasteDelayMs)));
    // The count after our own write: any later change is someone else's.
    const std::uint64_t sequence = cb.change_count().value_or(0);

    switch (paste) {
        case TerminalPaste::CtrlShiftV: log::debug(kLog, "Using Ctrl+Shift+V for terminal paste"); break;
        case TerminalPaste::PrimaryShiftInsert:
            log::debug(kLog, "Using Shift+Insert with the PRIMARY selection for terminal paste");
            break;
        case TerminalPaste::None: log::debug(kLog, "Using Ctrl+V for paste"); break;
    }
    // Where the compositor alone knows the focus, or the window is a native
    // Wayland one (keys through Xwayland never reach it), the virtual
    // keyboard that shares its keymap sends the chord; elsewhere the
    // opted-in uinput keys may.
    const bool compositor_keys = unnamed || platform::is_wayland_window(reader);
    platform::InputInjector& keys = compositor_keys ? *platform.input : paste_keys_of(platform, config);
    // The reads so far, counted right before the keys: only a read that
    // begins after them is the paste. A clipboard manager reads each new
    // clipboard at once (within the paste delay), and where the reader
    // cannot be told apart (the compositor's clipboard) its read is in this
    // count, never taken for the paste.
    const auto handed_before = cb.handed_out_count(reader);
    send_paste_keys(keys, paste, compositor_keys);

    const auto restore_delay = std::chrono::milliseconds(config.get_u64("insert_restore_delay_ms", kDefaultRestoreDelayMs));
    clock.sleep(restore_delay);
    // The paste counts once the target read our text; a slow one gets until
    // kPasteConfirmBound after the keys before the text is taken back.
    auto taken = [&] {
        auto now = cb.handed_out_count(reader);
        return handed_before && now && *now > *handed_before;
    };
    bool confirmed = taken();
    for (auto waited = restore_delay; !confirmed && waited < kPasteConfirmBound; waited += kPasteConfirmPoll) {
        clock.sleep(kPasteConfirmPoll);
        confirmed = taken();
    }
    restore_clipboard(cb, clock, *snapshot, sequence, hidden);
    if (primary) {
        auto r = user_primary ? cb.set_primary_text(*user_primary) : cb.release_primary();
        if (!r) log::warn(kLog, "PRIMARY selection not put back: {}", r.error());
    }

    if (!confirmed) {
        if (!handed_before) log::warn(kLog, "Paste cannot be confirmed: {}", handed_before.error());
        return tl::unexpected(AppError::command(paste_not_taken_text(paste)).with_code(ErrorCode::Unsupported));
    }
    log::debug(kLog, "Clipboard insertion complete: {} chars", chars);
    return chars;
}

platform::Result<void> put_text_on_clipboard(platform::Clipboard& clipboard, InsertionClock& clock,
                                             std::string_view text) {
    if (auto w = with_clipboard_retries(clock, [&] { return clipboard.set_text(text, false); }); !w) return w;
    auto back = clipboard.text_for_focused_window();
    if (!back) return platform::fail(fmt::format("the clipboard could not be read back: {}", back.error()));
    if (!*back || **back != text) return platform::fail(std::string(kClipboardNotKeptError));
    return {};
}

}  // namespace brimvale::text_insertion
