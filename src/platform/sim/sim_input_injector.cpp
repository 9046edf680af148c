/*
 * Carries injected keys and text to the simulated keyboard, the focused window and a log of
 * events. A key press or release is checked for a usable word, then against the failure countdown,
 * then applied, and only then recorded, so a failed call leaves no event. Text skips the keyboard
 * and goes straight to the window. lock_ guards the log, the hook and the countdown, and is not
 * held during calls into the keyboard, windows or clipboard.
 */
#include "platform/sim/sim_input_injector.hpp"

#include <algorithm>
#include <cctype>

namespace brimvale::platform::sim {
namespace {

std::string lower(std::string_view word) {
    std::string out(word);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

SimInputInjector::SimInputInjector(std::shared_ptr<SimKeyboard> keyboard,
                                   std::shared_ptr<SimWindows> windows,
                                   std::shared_ptr<SimClipboard> clipboard)
    : keyboard_(std::move(keyboard)), windows_(std::move(windows)), clipboard_(std::move(clipboard)) {}

// Spends one success of the countdown shared by key_down, key_up and type_text. After
// fail_after(2) two calls pass (2, 1, 0) and every later one fails, because the count stays at 0.
// Unknown keys and mouse buttons are turned away earlier and spend nothing.
Result<void> SimInputInjector::check_failure() {
    std::lock_guard guard(lock_);
    if (!successes_left_) return {};
    if (*successes_left_ == 0) return fail(failure_);
    --*successes_left_;
    return {};
}

void SimInputInjector::record(InjectedEvent event) {
    // The focus is read before lock_ is taken, and the hook is copied and run after it is
    // released, so a hook may call events(), clear_events() or set_event_hook() without deadlock.
    event.target = windows_->foreground().value_or(0);
    std::function<void(const InjectedEvent&)> hook;
    {
        std::lock_guard guard(lock_);
        events_.push_back(event);
        hook = hook_;
    }
    if (hook) hook(event);
}

// What a key press produces in the focused window, given the keys held.
void SimInputInjector::apply_key_press(const std::string& word) {
    // When the poll fails nothing is typed, yet key_down still goes on to press and record the
    // key.
    auto held = keyboard_->snapshot();
    if (!held) return;
    const bool ctrl = held->is_down("ctrl");
    const bool shortcut = ctrl || held->is_down("alt") || held->is_down("win");
    const bool shift = held->is_down("shift");
    const SimPasteKeys paste_keys = windows_->focused_paste_keys();
    if (shortcut) {
        // An Editor window pastes on Ctrl+V with or without Shift, while a CtrlShiftV window needs
        // Shift held as well: plain Ctrl+V leaves its text unchanged.
        const bool pastes = paste_keys == SimPasteKeys::Editor || (paste_keys == SimPasteKeys::CtrlShiftV && shift);
        if (ctrl && word == "v" && pastes) {
            if (auto text = clipboard_->paste_clipboard(windows_->foreground().value_or(0))) {
                windows_->append_typed(*text);
            }
        }
        // Any other shortcut types nothing, so Ctrl+A does not leave an "a" in the window.
        return;
    }
    if (word == "insert" && shift) {
        if (paste_keys == SimPasteKeys::ShiftInsertPrimary) {
            if (auto text = clipboard_->paste_primary(windows_->foreground().value_or(0))) {
                windows_->append_typed(*text);
            }
        }
        return;
    }
    if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) {
        char c = word[0];
        // Only letters change here: Shift+a gives "A", but Shift+1 still gives "1".
        if (held->is_down("shift")) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        windows_->append_typed(std::string(1, c));
    } else if (word == "space") {
        windows_->append_typed(" ");
    } else if (word == "enter") {
        windows_->append_typed("\n");
    } else if (word == "tab") {
        windows_->append_typed("\t");
    } else if (word == "backspace") {
        windows_->erase_last_typed();
    }
}

Result<void> SimInputInjector::key_down(std::string_view key) {
    if (!is_key_word(key)) return fail("unknown key: " + std::string(key));
    const std::string word = lower(key);
    if (word == "middlemouse" || word == "mouse4" || word == "mouse5") {
        return fail("mouse buttons cannot be injected");
    }
    if (auto f = check_failure(); !f) return f;
    // The window sees the press with the keys held before it, so Shift+A is
    // "A" and the pressed key itself does not count as a modifier.
    apply_key_press(word);
    if (auto r = keyboard_->set_key(word, true); !r) return r;
    record({InjectedEvent::Kind::KeyDown, word, {}, 0});
    return {};
}

Result<void> SimInputInjector::key_up(std::string_view key) {
    if (!is_key_word(key)) return fail("unknown key: " + std::string(key));
    const std::string word = lower(key);
    if (word == "middlemouse" || word == "mouse4" || word == "mouse5") {
        return fail("mouse buttons cannot be injected");
    }
    if (auto f = check_failure(); !f) return f;
    if (auto r = keyboard_->set_key(word, false); !r) return r;
    record({InjectedEvent::Kind::KeyUp, word, {}, 0});
    return {};
}

Result<void> SimInputInjector::type_text(std::string_view utf8) {
    if (auto f = check_failure(); !f) return f;
    windows_->append_typed(utf8);
    record({InjectedEvent::Kind::Text, {}, std::string(utf8), 0});
    return {};
}

std::vector<InjectedEvent> SimInputInjector::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

void SimInputInjector::clear_events() {
    std::lock_guard guard(lock_);
    events_.clear();
}

void SimInputInjector::set_event_hook(std::function<void(const InjectedEvent&)> hook) {
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

void SimInputInjector::fail_after(std::optional<std::size_t> successes, std::string error) {
    std::lock_guard guard(lock_);
    successes_left_ = successes;
    failure_ = std::move(error);
}

}  // namespace brimvale::platform::sim
