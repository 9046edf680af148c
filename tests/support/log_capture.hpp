#pragma once
// Records every log record while alive (installed as the logger backend), so
// tests can check the exact lines a behaviour logs.

#include "log/log_backend.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::testing {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();  // discards records again

    std::vector<LogRecord> records() const;
    // Records whose message equals `message` exactly.
    std::size_t count(log::Level level, const std::string& message) const;
    // Records whose message contains `part`.
    std::vector<LogRecord> containing(const std::string& part) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace brimvale::testing
