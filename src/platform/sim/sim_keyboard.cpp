/*
 * Holds the key state that set_key and release_all change and snapshot reads. Each change raises
 * changes_, and a successful snapshot copies that count to read_changes_, so wait_for_input has
 * input to report while the two differ.
 */
#include "platform/sim/sim_keyboard.hpp"

namespace brimvale::platform::sim {

Result<KeySnapshot> SimKeyboard::snapshot() {
    std::lock_guard guard(lock_);
    // A failed poll leaves read_changes_ alone, so the unread input still ends the next wait.
    if (poll_error_) return fail(*poll_error_);
    read_changes_ = changes_;
    return state_;
}

KeyboardState::InputWait SimKeyboard::wait_for_input(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, limit, [&] { return woken_ || changes_ != read_changes_; })) return InputWait::TimedOut;
    // Input wins over a wake. woken_ then stays set, and a wait after the next snapshot can still
    // answer Woken.
    if (changes_ != read_changes_) return InputWait::Input;
    woken_ = false;
    return InputWait::Woken;
}

void SimKeyboard::wake_waiter() {
    {
        std::lock_guard guard(lock_);
        woken_ = true;
    }
    changed_.notify_all();
}

Result<void> SimKeyboard::set_key(std::string_view word, bool down) {
    const auto indexes = resolve_key_word(word);
    if (indexes.empty()) return fail("unknown key: " + std::string(word));
    {
        std::lock_guard guard(lock_);
        if (down) {
            state_.set_down(indexes.front(), true);
        } else {
            // An either-side word resolves to several keys, and all must go up.
            for (auto i : indexes) state_.set_down(i, false);
        }
        ++changes_;
    }
    changed_.notify_all();
    return {};
}

void SimKeyboard::release_all() {
    {
        std::lock_guard guard(lock_);
        state_ = KeySnapshot{};
        ++changes_;
    }
    changed_.notify_all();
}

std::vector<std::string> SimKeyboard::keys_down() const {
    std::lock_guard guard(lock_);
    return state_.down_words();
}

void SimKeyboard::fail_polls(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    poll_error_ = std::move(error);
}

}  // namespace brimvale::platform::sim
