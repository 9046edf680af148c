#pragma once
// The insertion vocabulary shared by the strategies, the core, the trigger and
// the commands: the method, the outcome, text measures, and the clock the
// insertion waits run on (handed in by its callers; tests hand a fake so the
// delays cost no time).
// Log target `brimvale_lib::text_insertion`.

#include "errors/app_error.hpp"
#include "platform/window_system.hpp"

#include "settings/settings_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::text_insertion {

inline constexpr std::string_view kLog = "brimvale_lib::text_insertion";

enum class InsertMethod : std::uint8_t { Auto = 0, Unicode = 1, Clipboard = 2, Keyboard = 3 };

// Trimmed and lower-cased: "unicode", "clipboard", "keyboard"; anything else
// (including "auto" and "") is Auto.
InsertMethod parse_insert_method(std::string_view text);
// "Auto", "Unicode", "Clipboard", "Keyboard" (the names in log lines).
std::string_view method_log_name(InsertMethod method);
// "unicode", "clipboard", "keyboard" (the names in outcomes); "none" for Auto.
std::string_view method_used_name(InsertMethod method);

using WindowId = platform::WindowId;

// Asked between keys while text is typed: why typing must stop now, or
// nothing to go on.
using StopCheck = std::function<std::optional<std::string>()>;

// How far a stopped typing got: the code points typed before it stopped.
struct TypingStopped {
    std::size_t typed = 0;
    std::string reason;
};

// Texts longer than this (in code points) are never typed key by key: Auto
// pastes them, the Unicode and keyboard methods refuse them.
inline constexpr std::size_t kMaxTypedChars = 20000;

// Ends every typing insertion running now at its next check (a new
// dictation starts); later insertions type as usual.
void stop_running_typing();
// Grows with every stop_running_typing().
std::uint64_t typing_stop_generation();

// What perform_insertion needs: the target (nothing: the focused window
// receives the input), the UTF-8 text and the method.
struct CoreRequest {
    std::optional<WindowId> target;
    std::string text;
    InsertMethod method = InsertMethod::Auto;
    // The settings the strategies read (chunk size and delay, clipboard
    // behaviour, paste and restore delays): a dictation's snapshot. Nothing:
    // the settings now (the repeat-last shortcut, the `insert_text` command).
    std::optional<SettingsSnapshot> config;
    // Set when typing was stopped (Escape, or a new dictation): how much of
    // the text went out. Nothing: the caller does not ask.
    TypingStopped* stopped = nullptr;
};

struct InsertionOutcome {
    std::string method_used;        // "unicode", "clipboard", "keyboard", "none"
    std::uint64_t chars_inserted = 0;
    std::uint64_t duration_ms = 0;  // focus restore included

    // {"method_used", "chars_inserted", "duration_ms"}
    nlohmann::json to_json() const;
};

// Number of code points of UTF-8 text (malformed bytes count one each).
std::size_t code_point_count(std::string_view utf8);
// Code points of UTF-8 text; malformed bytes become U+FFFD.
std::u32string to_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view code_points);
// How many Backspace presses erase `utf8` from an X11 text field: one per
// code point (toolkits delete a whole character, never half a surrogate pair).
std::size_t backspace_units(std::string_view utf8);

// A window handle in log and error texts: "0x" + upper-case hex, no leading zeros.
std::string hex_window(WindowId window);

// Time for the insertion waits and durations. The program's is a
// MachineInsertionClock; tests hand a fake whose sleep advances its time.
class InsertionClock {
public:
    virtual ~InsertionClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Seconds since 1970-01-01 UTC (0 before it), sub-second precision.
    virtual double unix_time_secs() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The real clocks and a thread sleep.
class MachineInsertionClock final : public InsertionClock {
public:
    std::chrono::steady_clock::time_point now() override;
    double unix_time_secs() override;
    void sleep(std::chrono::milliseconds duration) override;
};

// Milliseconds of `clock` since `start`, never negative.
std::uint64_t elapsed_ms(InsertionClock& clock, std::chrono::steady_clock::time_point start);

}  // namespace brimvale::text_insertion
