#pragma once
// Waiting for work on other threads in tests: poll a condition instead of
// sleeping a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace brimvale::test {

// Polls `done` every millisecond until it holds (true) or `bound` of real
// time has passed (false).
inline bool eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration bound) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The same with a minute's bound. The bound is generous: it only has to
// catch a hang, and a loaded CI machine can stall a thread for seconds.
inline bool eventually(const std::function<bool()>& done) { return eventually(done, std::chrono::seconds(60)); }

}  // namespace brimvale::test
