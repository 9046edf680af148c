#pragma once
// The lock one inference holds for its whole run on a loaded model, taken
// through holds only: a transcription waits for a running one a bounded time,
// a preview not at all.

#include <chrono>
#include <mutex>
#include <optional>

namespace brimvale::engine::inference {

class InferenceLock {
public:
    // Held for one inference; the lock is released when it is destroyed.
    using Hold = std::unique_lock<std::timed_mutex>;

    // Waits at most `limit` for a running inference to end; nothing when it
    // has not ended by then.
    std::optional<Hold> try_hold_for(std::chrono::milliseconds limit) {
        Hold hold(mutex_, std::defer_lock);
        if (!hold.try_lock_for(limit)) return std::nullopt;
        return hold;
    }
    // Without waiting: nothing while an inference runs.
    std::optional<Hold> try_hold() {
        Hold hold(mutex_, std::try_to_lock);
        if (!hold.owns_lock()) return std::nullopt;
        return hold;
    }

private:
    std::timed_mutex mutex_;
};

}  // namespace brimvale::engine::inference
