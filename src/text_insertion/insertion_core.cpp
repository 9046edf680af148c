#include "text_insertion/insertion_core.hpp"

#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/hotkey_state.hpp"
#include "log/log.hpp"
#include "platform/compositor_windows.hpp"
#include "platform/platform.hpp"
#include "text_insertion/clipboard_strategy.hpp"
#include "text_insertion/insertion_lock.hpp"
#include "text_insertion/key_strategies.hpp"
#include "text_insertion/window_helpers.hpp"

#include <fmt/format.h>

#include <array>

namespace brimvale::text_insertion {
namespace {

using namespace std::chrono_literals;

constexpr auto kAfterModifierRelease = 50ms;
constexpr auto kFocusSettle = 60ms;
constexpr int kFocusAttempts = 2;
// Titles longer than this are cut to 57 characters and "..." in the log line.
constexpr std::size_t kTitleLogMax = 60;
constexpr std::size_t kTitleLogKeep = 57;

struct Modifier {
    std::uint8_t vk;
    std::array<std::string_view, 2> keys;  // physical key words; "" unused
};

constexpr std::array<Modifier, 5> kModifiers = {{
    {0x11, {"lctrl", "rctrl"}},
    {0x12, {"lalt", "ralt"}},
    {0x10, {"lshift", "rshift"}},
    {0x5B, {"lwin", ""}},
    {0x5C, {"rwin", ""}},
}};

bool owned_by_recording(const hotkeys::HotkeyState& hotkeys, std::uint8_t vk) {
    if (!hotkeys.is_recording()) return false;
    const auto combo = hotkeys::unpack_hotkey(hotkeys.recording_hotkey_word());
    switch (vk) {
        case 0x11: return combo.ctrl;
        case 0x12: return combo.alt;
        case 0x10: return combo.shift;
        default: return combo.win;
    }
}

std::string cut_title(const std::string& title) {
    const auto cps = to_code_points(title);
    if (cps.size() <= kTitleLogMax) return title;
    return to_utf8(std::u32string_view(cps).substr(0, kTitleLogKeep)) + "...";
}

// Brings `target` to the front; true once it reads as the foreground. A
// foreground of 0 is no landing: the focus may be on a window this program
// cannot see (a Wayland window under Xwayland), where keys never arrive.
bool restore_focus(platform::WindowSystem& windows, InsertionClock& clock, WindowId target) {
    if (foreground_window(windows) == target) return true;
    for (int n = 1; n <= kFocusAttempts; ++n) {
        (void)windows.focus(target);  // a refused request shows in the check below
        clock.sleep(kFocusSettle);
        const WindowId now = foreground_window(windows);
        if (now == target) return true;
        log::warn(kLog, "Focus restore attempt {} did not land on target {} (foreground {})", n, hex_window(target),
                  hex_window(now));
    }
    return false;
}

// Whether keys sent now reach the window meant: one the window system names,
// and for a native Wayland window only keys that go through the compositor
// (the window system's own keys reach Xwayland's windows only).
bool keys_reach(platform::Platform& platform, std::optional<WindowId> target) {
    const WindowId front = target ? *target : foreground_window(*platform.windows);
    if (front == 0) return false;
    return !platform::is_wayland_window(front) || platform.input->types_into_unnamed_focus();
}

// Typing stops on Escape (read on the keyboard: the typing never sends it)
// and when a new dictation starts after it began.
StopCheck typing_stop_check(platform::Platform& platform) {
    const std::uint64_t generation = typing_stop_generation();
    return [&platform, generation]() -> std::optional<std::string> {
        if (typing_stop_generation() != generation) return std::string("a new dictation started");
        if (auto keys = platform.keyboard->snapshot(); keys && keys->is_down("escape")) return std::string("Escape pressed");
        return std::nullopt;
    };
}

AppResult<std::uint64_t> run_strategy(platform::Platform& platform, InsertionClock& clock, InsertMethod method,
                                      std::string_view text,
                                      std::optional<WindowId> target, const SettingsSnapshot& config,
                                      InsertMethod& used, TypingStopped* stopped) {
    used = method;
    const StopCheck stop = typing_stop_check(platform);
    switch (method) {
        case InsertMethod::Clipboard: return clipboard_strategy(platform, clock, text, target, config);
        case InsertMethod::Keyboard: return keyboard_strategy(*platform.input, clock, text, stop, stopped);
        default: break;
    }
    auto r = unicode_strategy(*platform.input, clock, text, config, stop, stopped);
    if (r) return r;
    if (r.error().code() == ErrorCode::Cancelled) return r;  // stopped by the user: nothing more goes out
    log::warn(kLog, "Unicode strategy failed: {}, falling back to clipboard", r.error().display());
    used = InsertMethod::Clipboard;
    r = clipboard_strategy(platform, clock, text, target, config);
    if (r) return r;
    // Keys sent through the window system reach no window it cannot name, nor
    // a native Wayland window: typing them would only look done.
    if (!keys_reach(platform, target)) {
        log::warn(kLog, "Clipboard strategy failed: {}; no window to type keys into", r.error().display());
        return r;
    }
    log::warn(kLog, "Clipboard strategy failed: {}, falling back to keyboard", r.error().display());
    used = InsertMethod::Keyboard;
    return keyboard_strategy(*platform.input, clock, text);
}

}  // namespace

std::string too_long_to_type_text(std::size_t length) {
    return fmt::format("Text of {} characters is too long to type key by key (at most {}); the clipboard method inserts it",
                       length, kMaxTypedChars);
}

std::string no_focused_window_text() {
    return "No window this program can reach has the keyboard focus; the text was not inserted";
}

std::string focus_error_text(WindowId target) {
    return fmt::format("Target window {} did not gain focus; insertion aborted (clipboard fallback)", hex_window(target));
}

bool release_stuck_modifiers(platform::Platform& p, const hotkeys::HotkeyState& hotkeys) {
    auto snap = p.keyboard->snapshot();
    if (!snap) return false;
    bool sent = false;
    for (const auto& m : kModifiers) {
        bool down = false;
        for (auto key : m.keys) down = down || (!key.empty() && snap->is_down(key));
        if (!down) continue;
        if (owned_by_recording(hotkeys, m.vk)) {
            log::debug(kLog, "Not releasing VK=0x{:02X} — held for active recording (combo-aware guard)", m.vk);
            continue;
        }
        log::warn(kLog, "Releasing stuck modifier key: VK=0x{:02X}", m.vk);
        for (auto key : m.keys) {
            if (!key.empty() && snap->is_down(key)) (void)p.input->key_up(key);
        }
        sent = true;
    }
    return sent;
}

AppResult<InsertionOutcome> perform_insertion(platform::Platform& platform, InsertionClock& clock,
                                              const hotkeys::HotkeyState& hotkeys, const CoreRequest& request) {
    if (request.text.empty()) return InsertionOutcome{"none", 0, 0};
    // No window is 0: a 0 from any caller means no target, never a window
    // to focus.
    if (request.target && *request.target == 0) {
        CoreRequest untargeted = request;
        untargeted.target.reset();
        return perform_insertion(platform, clock, hotkeys, untargeted);
    }
    const auto start = clock.now();
    if (release_stuck_modifiers(platform, hotkeys)) clock.sleep(kAfterModifierRelease);

    std::string class_name, title;
    bool terminal = false;
    if (request.target) {
        if (!restore_focus(*platform.windows, clock, *request.target)) {
            return tl::unexpected(AppError::command(focus_error_text(*request.target)));
        }
        class_name = get_window_class(*platform.windows, *request.target).value_or("");
        title = read_window_title(*platform.windows, *request.target);
        terminal = terminal_paste_of_window(*platform.windows, *request.target) != TerminalPaste::None;
    }

    InsertMethod method = request.method;
    const std::size_t length = code_point_count(request.text);
    if (length > kMaxTypedChars) {
        if (method == InsertMethod::Auto) {
            log::info(kLog, "Text of {} characters is over the typing bound ({}): pasting it", length, kMaxTypedChars);
            method = InsertMethod::Clipboard;
        } else if (method != InsertMethod::Clipboard) {
            return tl::unexpected(AppError::command(too_long_to_type_text(length)).with_code(ErrorCode::InvalidArgument));
        }
    }
    if (method == InsertMethod::Auto) method = terminal ? InsertMethod::Clipboard : InsertMethod::Unicode;
    // With no window named, keys sent through the window system reach none
    // (X11: the input focus is nowhere; Xwayland: a Wayland window has it) and
    // no paste can be confirmed; only text typed (or pasted, where the
    // compositor's clipboard tells every read) through the compositor reaches
    // the window it has focused.
    const bool through_compositor = (method == InsertMethod::Unicode && platform.input->types_into_unnamed_focus()) ||
                                    (method == InsertMethod::Clipboard && pastes_into_unnamed_focus(platform));
    const bool unreachable = method == InsertMethod::Clipboard
                                 ? !request.target && foreground_window(*platform.windows) == 0
                                 : !keys_reach(platform, request.target);
    if (unreachable && !through_compositor) {
        return tl::unexpected(AppError::command(no_focused_window_text()).with_code(ErrorCode::Unsupported));
    }

    if (request.target) {
        log::info(kLog, "Inserting into: hwnd={}, class=\"{}\", title=\"{}\", terminal={}, strategy={}",
                  hex_window(*request.target), class_name, cut_title(title), terminal, method_log_name(method));
    } else {
        log::info(kLog, "Inserting into: no target hwnd, strategy={}", method_log_name(method));
    }

    InsertMethod used = method;
    const SettingsSnapshot config = request.config ? *request.config : SettingsSnapshot::current();
    auto chars = run_strategy(platform, clock, method, request.text, request.target, config, used, request.stopped);
    if (!chars) {
        log::warn(kLog, "All insertion strategies failed: {}", chars.error().display());
        return tl::unexpected(chars.error());
    }
    InsertionOutcome outcome{std::string(method_used_name(used)), *chars, elapsed_ms(clock, start)};
    log::info(kLog, "Text inserted: {} chars via {} in {}ms", outcome.chars_inserted, outcome.method_used,
              outcome.duration_ms);
    return outcome;
}

AppResult<InsertionOutcome> insert_text_locked(platform::Platform& platform, InsertionClock& clock,
                                               const hotkeys::HotkeyState& hotkeys, const CoreRequest& request) {
    InsertionGuard guard;
    return perform_insertion(platform, clock, hotkeys, request);
}

}  // namespace brimvale::text_insertion
