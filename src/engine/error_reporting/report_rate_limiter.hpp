#pragma once
// How often error reports may go out: one per key (kind, code and area) in
// 300 s, and at most 20 in a fixed window of 3600 s that opens with the
// first report after the previous window ended. A refused report changes no
// state.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace brimvale::engine::error_reporting {

inline constexpr std::chrono::seconds kSameKeyInterval{300};
inline constexpr std::chrono::seconds kReportWindow{3600};
inline constexpr unsigned kReportsPerWindow = 20;
// Key entries older than this are forgotten.
inline constexpr std::chrono::seconds kKeyMemory{1200};

enum class RateDecision { Pass, SameKey, WindowFull };

class ReportRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit ReportRateLimiter(std::function<Clock::time_point()> now = [] { return Clock::now(); });

    RateDecision check(const std::string& key);

private:
    std::function<Clock::time_point()> now_;
    // Taken one after the other, never both at once.
    std::mutex keys_lock_;
    std::map<std::string, Clock::time_point> key_times_;
    std::mutex window_lock_;
    std::optional<Clock::time_point> window_start_;
    unsigned window_count_ = 0;
};

// The process-wide limiter on the monotonic clock.
RateDecision report_rate_limited(const std::string& key);

}  // namespace brimvale::engine::error_reporting
