#pragma once
// Waiting for work on other threads in tests: poll a condition instead of
// sleeping a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace brimvale::test {

// Polls `done` every millisecond until it holds (true) or a minute of real
// time has passed (false). The bound is generous: it only has to catch a hang,
// and a loaded CI machine can stall a thread for seconds.
inline bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace brimvale::test
