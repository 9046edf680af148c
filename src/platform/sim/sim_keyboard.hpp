#pragma once
// Simulated keyboard: a test presses and releases keys; pollers see them.

#include "platform/keyboard_state.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform::sim {

class SimKeyboard : public KeyboardState {
public:
    Result<KeySnapshot> snapshot() override;
    // Wakes on a set_key / release_all since the last snapshot, in real
    // time, as the X server's input notices would.
    InputWait wait_for_input(std::chrono::milliseconds limit) override;
    void wake_waiter() override;

    // Presses or releases a key word. Pressing an either-side word ("ctrl")
    // presses its left key; releasing it releases both keys. Fails for an
    // unknown word.
    Result<void> set_key(std::string_view word, bool down);
    void release_all();
    // Words of the physical keys held now.
    std::vector<std::string> keys_down() const;

    // While set, every poll fails with this text (a lost display).
    void fail_polls(std::optional<std::string> error);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;       // set_key / release_all calls so far
    std::uint64_t read_changes_ = 0;  // changes_ as the last snapshot saw it
    bool woken_ = false;
    KeySnapshot state_;
    std::optional<std::string> poll_error_;
};

}  // namespace brimvale::platform::sim
