/*
 * Builds start requests and hands actions from the pushing thread to the taking one through a
 * deque; one mutex guards both the deque and the closed flag.
 */
#include "hotkeys/ptt_actions.hpp"

namespace brimvale::hotkeys {

dictation_value::StartRequest push_to_talk_start(HotkeyState& hotkeys, platform::WindowSystem& windows,
                                                   std::int64_t own_main_window, bool stop_on_release) {
    const std::optional<std::int64_t> target = hotkeys.follow_foreground(windows, own_main_window);
    return dictation_value::StartRequest{.target_window = target, .stop_on_release = stop_on_release};
}

void PttActions::push(PttAction action) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        queued_.push_back(std::move(action));
    }
    arrived_.notify_one();
}

std::optional<PttAction> PttActions::next() {
    std::unique_lock guard(lock_);
    arrived_.wait(guard, [this] { return closed_ || !queued_.empty(); });
    // An empty queue here means closed: with two actions left at the close, two calls return them
    // and the third returns nothing.
    if (queued_.empty()) return std::nullopt;
    PttAction action = std::move(queued_.front());
    queued_.pop_front();
    return action;
}

std::vector<PttAction> PttActions::take_queued() {
    std::lock_guard guard(lock_);
    std::vector<PttAction> out(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
    queued_.clear();
    return out;
}

void PttActions::close() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock, so a taker between checking the condition and going to sleep cannot
        // miss the wake-up.
        closed_ = true;
    }
    arrived_.notify_all();
}

}  // namespace brimvale::hotkeys
