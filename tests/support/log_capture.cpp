/*
 * Keeps log messages in memory for tests to check: a LogCapture installs its sink as the log
 * backend while it lives, writes append under the sink's mutex, and the queries filter a copy
 * taken under that same mutex.
 */
#include "log_capture.hpp"

namespace brimvale::testing {

struct LogCapture::Sink final : log::Backend {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    bool enabled(log::Level) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex);
        // The views are copied into strings, since a record outlives the call that logged it.
        records.push_back({level, std::string(target), std::string(message)});
    }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::install_backend(sink_); }

// Leaves no backend installed; one set before the capture is not put back.
LogCapture::~LogCapture() { log::install_backend(nullptr); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
}

std::size_t LogCapture::count(log::Level level, const std::string& message) const {
    std::size_t n = 0;
    for (const auto& r : records()) n += (r.level == level && r.message == message) ? 1 : 0;
    return n;
}

std::vector<LogRecord> LogCapture::containing(const std::string& part) const {
    std::vector<LogRecord> out;
    for (const auto& r : records()) {
        if (r.message.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
}

}  // namespace brimvale::testing
