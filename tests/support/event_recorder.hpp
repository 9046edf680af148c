#pragma once
// What the sim shell emitted during a test: every event in order, readable
// from the test thread while engine threads keep emitting.

#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::test {

struct SeenEvent {
    std::string name;
    nlohmann::json payload;
};

// Events kept in order, readable from the test thread while engine threads
// keep adding: what both recorders below read from.
class SeenEventLog {
public:
    std::vector<SeenEvent> all() const {
        std::lock_guard hold(lock_);
        return events_;
    }
    std::vector<SeenEvent> named(const std::string& name) const {
        std::vector<SeenEvent> out;
        for (auto& e : all()) {
            if (e.name == name) out.push_back(std::move(e));
        }
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : all()) out.push_back(std::move(e.name));
        return out;
    }
    void clear() {
        std::lock_guard hold(lock_);
        events_.clear();
    }

protected:
    void record(const std::string& name, const nlohmann::json& payload) {
        std::lock_guard hold(lock_);
        events_.push_back({name, payload});
    }

private:
    mutable std::mutex lock_;
    std::vector<SeenEvent> events_;
};

class EventRecorder : public SeenEventLog {
public:
    // Starts recording what `shell` emits; the tap's id, for remove_event_tap.
    std::uint64_t attach(shell::Shell& shell) {
        return shell.add_event_tap(
            [this](const std::string& name, const nlohmann::json& payload) { record(name, payload); });
    }
};

}  // namespace brimvale::test
