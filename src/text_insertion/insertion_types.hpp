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
