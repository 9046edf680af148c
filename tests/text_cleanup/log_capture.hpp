#pragma once
// Captures the log records written while it lives, for tests that check a line
// the code promises (a cancellation notice, a skipped step). Installs itself
// as the logging backend and discards records again when destroyed (test
// processes install no other backend).

#include "log/log.hpp"
#include "log/log_backend.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::testing {

class LogCapture {
public:
    struct Record {
        log::Level level;
        std::string target;
        std::string message;
    };

    LogCapture() : backend_(std::make_shared<Backend>()) { log::install_backend(backend_); }
    ~LogCapture() { log::install_backend(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const { return backend_->records(); }

    // True when a record at `level` of `target` has exactly `message`.
    bool has(log::Level level, std::string_view target, std::string_view message) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const Record& r) {
            return r.level == level && r.target == target && r.message == message;
        });
    }
    // True when any record's message contains `fragment`.
    bool mentions(std::string_view fragment) const {
        const auto all = records();
        return std::any_of(all.begin(), all.end(),
                           [&](const Record& r) { return r.message.find(fragment) != std::string::npos; });
    }

private:
    class Backend : public log::Backend {
    public:
        bool enabled(log::Level) const override { return true; }
        void write(log::Level level, std::string_view target, std::string_view message) override {
            std::lock_guard guard(lock_);
            records_.push_back({level, std::string(target), std::string(message)});
        }
        std::vector<Record> records() const {
            std::lock_guard guard(lock_);
            return records_;
        }

    private:
        mutable std::mutex lock_;
        std::vector<Record> records_;
    };

    std::shared_ptr<Backend> backend_;
};

}  // namespace brimvale::testing
