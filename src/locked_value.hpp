#pragma once
// A process-wide value with its own lock: readers get a copy, writers replace
// or edit it in place. For the installed-services and hooks records that one
// module sets at start-up (or a test swaps) and many threads read.

#include <mutex>
#include <utility>

namespace brimvale {

template <typename T>
class LockedValue {
public:
    LockedValue() = default;
    explicit LockedValue(T initial) : value_(std::move(initial)) {}
    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    T get() const {
        std::lock_guard hold(lock_);
        return value_;
    }
    void set(T value) {
        std::lock_guard hold(lock_);
        value_ = std::move(value);
    }
    // Runs `edit` on the value under the lock.
    template <typename Edit>
    void update(Edit&& edit) {
        std::lock_guard hold(lock_);
        std::forward<Edit>(edit)(value_);
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

}  // namespace brimvale
