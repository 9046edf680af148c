#pragma once
// Simulated input injection. Injected keys show up on the simulated keyboard
// (as on a real desktop, where synthetic presses are seen by key polling), and
// what they produce lands in the focused simulated window: typed text, Enter,
// Tab, Backspace, and the window's paste keys (SimPasteKeys) paste the
// simulated clipboard or PRIMARY selection.

#include "platform/input_injector.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_keyboard.hpp"
#include "platform/sim/sim_windows.hpp"

#include <cstddef>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::sim {

struct InjectedEvent {
    enum class Kind { KeyDown, KeyUp, Text };
    Kind kind = Kind::Text;
    std::string key;   // lower-case key word for key events
    std::string text;  // UTF-8 for Text events
    WindowId target = 0;  // the focused window when it was injected (0: none)
};

class SimInputInjector : public InputInjector {
public:
    SimInputInjector(std::shared_ptr<SimKeyboard> keyboard, std::shared_ptr<SimWindows> windows,
                     std::shared_ptr<SimClipboard> clipboard);

    Result<void> key_down(std::string_view key) override;
    Result<void> key_up(std::string_view key) override;
    Result<void> type_text(std::string_view utf8) override;
    bool types_into_unnamed_focus() const override { return through_compositor_.load(); }

    // Types like a compositor's virtual keyboard: text reaches the focused
    // window even while no window reads as focused.
    void set_types_into_unnamed_focus(bool through) { through_compositor_.store(through); }

    // Every injection so far, in order (failed calls are not recorded).
    std::vector<InjectedEvent> events() const;
    void clear_events();

    // Called after each recorded event, on the injecting thread, with no lock
    // held: a test uses it to move the focus in the middle of a long typing.
    void set_event_hook(std::function<void(const InjectedEvent&)> hook);

    // After `successes` more successful calls, every call fails with `error`
    // (nothing: never fail again).
    void fail_after(std::optional<std::size_t> successes, std::string error = "injection failed");

private:
    Result<void> check_failure();
    void record(InjectedEvent event);
    void apply_key_press(const std::string& word);

    std::shared_ptr<SimKeyboard> keyboard_;
    std::shared_ptr<SimWindows> windows_;
    std::shared_ptr<SimClipboard> clipboard_;

    mutable std::mutex lock_;
    std::vector<InjectedEvent> events_;
    std::function<void(const InjectedEvent&)> hook_;
    std::optional<std::size_t> successes_left_;
    std::string failure_;
    std::atomic<bool> through_compositor_{false};
};

}  // namespace brimvale::platform::sim
