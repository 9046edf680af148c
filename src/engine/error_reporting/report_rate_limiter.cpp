#include "engine/error_reporting/report_rate_limiter.hpp"

#include <utility>

namespace brimvale::engine::error_reporting {

ReportRateLimiter::ReportRateLimiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

RateDecision ReportRateLimiter::check(const std::string& key) {
    const auto now = now_();
    {
        std::lock_guard hold(keys_lock_);
        const auto it = key_times_.find(key);
        if (it != key_times_.end() && (it->second > now || now - it->second < kSameKeyInterval)) {
            return RateDecision::SameKey;
        }
    }
    {
        std::lock_guard hold(window_lock_);
        if (!window_start_ || now - *window_start_ >= kReportWindow) {
            window_start_ = now;
            window_count_ = 0;
        } else if (window_count_ >= kReportsPerWindow) {
            return RateDecision::WindowFull;
        }
        ++window_count_;
    }
    std::lock_guard hold(keys_lock_);
    key_times_[key] = now;
    std::erase_if(key_times_, [now](const auto& entry) { return entry.second <= now && now - entry.second >= kKeyMemory; });
    return RateDecision::Pass;
}

RateDecision report_rate_limited(const std::string& key) {
    static ReportRateLimiter limiter;
    return limiter.check(key);
}

}  // namespace brimvale::engine::error_reporting
