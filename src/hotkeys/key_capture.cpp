/*
 * Records a key combination by polling the keyboard on a detached thread and sends the outcome as
 * events. start_key_capture claims the capture flag, disarms the hotkeys and starts the thread,
 * which first waits for held keys to be let go, then collects names until the keys are up, the
 * time limit passes, Escape is seen or the flag is cleared. The capture flag is thus both the
 * guard against a second capture and the cancel signal. After the result is reported, the thread
 * puts the armed value back and clears the flag.
 */
#include "hotkeys/key_capture.hpp"

#include "hotkeys/hotkey_combo.hpp"
#include "hotkeys/key_codes.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <thread>

namespace brimvale::hotkeys {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogTarget = "brimvale_lib::hotkeys::key_capture";
// The start line keeps the target the command surface has always used.
constexpr auto kStartLogTarget = "brimvale_lib::hotkeys::capture";
constexpr auto kCapturePoll = 5ms;
constexpr auto kReleaseWaitLimit = 2s;   // keys still down from the click that started the capture
// With a poll every 5 ms this sends a progress event on about one poll in ten at most.
constexpr auto kProgressInterval = 50ms;
constexpr auto kCaptureLimit = 5s;       // from the first key down

// One watched virtual key and the name reported for it; several codes may share a name, so names
// are compared, not codes.
struct CaptureKey {
    std::string_view name;
    std::uint8_t vk;
};

// The keys the capture watches; left and right modifiers share
// one name.
constexpr std::array<CaptureKey, 75> kCaptureKeys = {{
    {"Ctrl", 0xA2}, {"Ctrl", 0xA3}, {"Alt", 0xA4}, {"Alt", 0xA5}, {"Shift", 0xA0}, {"Shift", 0xA1},
    {"CapsLock", 0x14}, {"Win", 0x5B}, {"Win", 0x5C}, {"Space", 0x20}, {"Enter", 0x0D}, {"Tab", 0x09},
    {"F1", 0x70}, {"F2", 0x71}, {"F3", 0x72}, {"F4", 0x73}, {"F5", 0x74}, {"F6", 0x75},
    {"F7", 0x76}, {"F8", 0x77}, {"F9", 0x78}, {"F10", 0x79}, {"F11", 0x7A}, {"F12", 0x7B},
    {"Escape", 0x1B}, {"MiddleMouse", 0x04}, {"Mouse4", 0x05}, {"Mouse5", 0x06}, {"Backspace", 0x08},
    {"Delete", 0x2E}, {"Insert", 0x2D}, {"Home", 0x24}, {"End", 0x23}, {"PageUp", 0x21}, {"PageDown", 0x22},
    {"Left", 0x25}, {"Up", 0x26}, {"Right", 0x27}, {"Down", 0x28},
    {"A", 0x41}, {"B", 0x42}, {"C", 0x43}, {"D", 0x44}, {"E", 0x45}, {"F", 0x46}, {"G", 0x47}, {"H", 0x48},
    {"I", 0x49}, {"J", 0x4A}, {"K", 0x4B}, {"L", 0x4C}, {"M", 0x4D}, {"N", 0x4E}, {"O", 0x4F}, {"P", 0x50},
    {"Q", 0x51}, {"R", 0x52}, {"S", 0x53}, {"T", 0x54}, {"U", 0x55}, {"V", 0x56}, {"W", 0x57}, {"X", 0x58},
    {"Y", 0x59}, {"Z", 0x5A},
    {"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34}, {"5", 0x35}, {"6", 0x36}, {"7", 0x37},
    {"8", 0x38}, {"9", 0x39},
}};

// The position is the rank: order_key_names walks this list to put out the modifiers, and a name
// that is not in it counts as an ordinary key.
constexpr std::array<std::string_view, 5> kModifierRank = {"Ctrl", "Alt", "Shift", "Win", "CapsLock"};

// Names of the capture keys down in this snapshot, each once.
std::vector<std::string> names_down(const platform::KeySnapshot& keys) {
    std::vector<std::string> out;
    for (const auto& k : kCaptureKeys) {
        if (!vk_down(keys, k.vk)) continue;
        // Both Ctrl keys held at once match two table rows but give one "Ctrl".
        if (std::find(out.begin(), out.end(), k.name) == out.end()) out.emplace_back(k.name);
    }
    return out;
}

// Sends the names both as a list and joined: Ctrl, Alt and A give "Ctrl+Alt+A". A cancelled
// capture sends an empty list and an empty text.
void report(Events& events, const std::vector<std::string>& keys, bool cancelled) {
    std::string hotkey;
    for (const auto& k : keys) {
        if (!hotkey.empty()) hotkey += '+';
        hotkey += k;
    }
    events.emit("hotkey-capture-result", nlohmann::json{{"keys", keys}, {"hotkey", hotkey}, {"cancelled", cancelled}});
}

void report_cancelled(Events& events) { report(events, {}, true); }

// Runs the capture and reports its one result.
void capture(const HotkeyState& hotkeys, Events& events, HotkeyClock& clock, platform::KeyboardState& keyboard) {
    const auto begin = clock.now();
    // Wait for keys still held from starting the capture.
    while (clock.now() - begin < kReleaseWaitLimit) {
        auto snap = keyboard.snapshot();
        bool any = false;
        // A failed read leaves `any` false and so ends the wait as if no key were down.
        if (snap) {
            for (const auto& k : kCaptureKeys) any = any || vk_down(*snap, k.vk);
        }
        if (!any) break;
        clock.sleep(kCapturePoll);
        // Checked after each sleep, so a cancel during the wait is still answered with a result
        // event.
        if (!hotkeys.key_capture_active()) return report_cancelled(events);
    }

    // Capture.
    std::vector<std::string> captured;
    // Empty until a key is seen. The time limit runs only from then, so without a key the capture
    // waits until it is cancelled.
    std::optional<HotkeyClock::TimePoint> first_down;
    auto last_progress = clock.now();
    while (hotkeys.key_capture_active()) {
        if (auto snap = keyboard.snapshot()) {
            const auto down = names_down(*snap);
            // Looked for before anything is collected, so Escape cancels even with other keys held
            // and never becomes part of a combination.
            if (std::find(down.begin(), down.end(), "Escape") != down.end()) return report_cancelled(events);
            const auto now = clock.now();
            if (!down.empty()) {
                if (!first_down) first_down = now;
                for (const auto& n : down) {
                    // Names are only added, never removed, so the keys need not be released
                    // together: Ctrl down, A down, Ctrl up, A up still gives Ctrl+A.
                    if (std::find(captured.begin(), captured.end(), n) == captured.end()) captured.push_back(n);
                }
                if (now - last_progress >= kProgressInterval) {
                    events.emit("hotkey-capture-progress", nlohmann::json(order_key_names(captured)));
                    last_progress = now;
                }
            } else if (first_down) {
                // Nothing is down now but something was before, so the combination is complete.
                // Before the first key an empty keyboard just means more waiting.
                return report(events, order_key_names(captured), false);
            }
            // Ends the capture while keys are still held: with the first key seen at 100 ms, the
            // first successful poll at or after 5100 ms reports what was collected.
            if (first_down && now - *first_down >= kCaptureLimit) {
                return report(events, order_key_names(captured), false);
            }
        }
        // A failed read (no display for a moment) counts as no poll at all.
        clock.sleep(kCapturePoll);
    }
    // The loop ends by itself only when the capture flag was cleared from outside, so this is the
    // cancel path.
    report_cancelled(events);
}

}  // namespace

// Sorts names into modifiers and the rest, dropping repeats, then puts out the modifiers by rank.
// Example: A, Shift, Ctrl, A becomes Ctrl, Shift, A.
std::vector<std::string> order_key_names(const std::vector<std::string>& names) {
    std::vector<std::string> modifiers;
    std::vector<std::string> rest;
    for (const auto& n : names) {
        const bool is_modifier = std::find(kModifierRank.begin(), kModifierRank.end(), n) != kModifierRank.end();
        auto& bucket = is_modifier ? modifiers : rest;
        if (std::find(bucket.begin(), bucket.end(), n) == bucket.end()) bucket.push_back(n);
    }
    std::vector<std::string> out;
    for (const auto rank : kModifierRank) {
        if (std::find(modifiers.begin(), modifiers.end(), rank) != modifiers.end()) out.emplace_back(rank);
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void key_capture_thread(HotkeyState& hotkeys, bool saved_armed, Events& events, KeyCaptureEnvironment env) {
    HotkeyClock& clock = env.clock ? *env.clock : system_hotkey_clock();
    auto keyboard = env.keyboard ? env.keyboard : platform::current_platform().keyboard;
    capture(hotkeys, events, clock, *keyboard);
    // Restored before the flag is cleared: when the capture ended by itself, the flag still
    // refuses a new one here, which could otherwise save the disarmed value as the one to put
    // back.
    hotkeys.set_hotkeys_armed(saved_armed);
    hotkeys.set_key_capture_active(false);
    log::info(kLogTarget, "Key capture thread finished");
}

tl::expected<void, std::string> start_key_capture(HotkeyState& hotkeys, Events& events, KeyCaptureEnvironment env) {
    if (!hotkeys.try_begin_key_capture()) return tl::unexpected(std::string(kKeyCaptureAlreadyActive));
    // Taken only after the flag was won, so a refused start does not touch the armed value. The
    // exchange reads and disarms in one step, so no change from another thread is lost in between.
    const bool saved_armed = hotkeys.exchange_hotkeys_armed(false);
    std::thread([&hotkeys, saved_armed, &events, env = std::move(env)]() mutable {
        key_capture_thread(hotkeys, saved_armed, events, std::move(env));
    }).detach();
    log::info(kStartLogTarget, "Key capture started");
    return {};
}

// Does not wait: the thread notices the cleared flag after its current poll, then reports the
// cancel and restores the armed value itself.
void cancel_key_capture(HotkeyState& hotkeys) { hotkeys.set_key_capture_active(false); }

}  // namespace brimvale::hotkeys
