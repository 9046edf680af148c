#pragma once
// The clock the retry loop of the HTTP requests waits on between attempts
// (send_with_retry): the machine's in the program, which the Program builds once
// and hands to the cloud recognisers, the LLM post-processing, the improve
// flows and the provider commands; a test hands one that records the waits
// and returns at once.

#include <chrono>
#include <stop_token>

namespace brimvale::engine::http {

class RetryClock {
public:
    virtual ~RetryClock() = default;
    // The wall clock, whose sub-second part seeds the back-off jitter.
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // Waits `delay`; false when `stop` was requested before it passed.
    virtual bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop) = 0;
};

// The machine's wall clock, and real waits that a stop request cuts short.
class SystemRetryClock final : public RetryClock {
public:
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop) override;
};

}  // namespace brimvale::engine::http
