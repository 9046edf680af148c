#pragma once
// An `Events` sink for tests: keeps every event in order, readable from the
// test thread while engine threads keep sending.

#include "events.hpp"
#include "support/event_recorder.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace brimvale::test {

class RecordedEvents final : public Events {
public:
    void emit(const std::string& event, const nlohmann::json& payload) override {
        std::lock_guard hold(lock_);
        events_.push_back({event, payload});
    }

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

private:
    mutable std::mutex lock_;
    std::vector<SeenEvent> events_;
};

}  // namespace brimvale::test
