#pragma once
// An `Events` sink for tests: keeps every event in order, readable from the
// test thread while engine threads keep sending.

#include "app/events.hpp"
#include "support/event_recorder.hpp"

#include <string>

namespace brimvale::test {

class RecordedEvents final : public Events, public SeenEventLog {
public:
    void emit(const std::string& event, const nlohmann::json& payload) override { record(event, payload); }
};

}  // namespace brimvale::test
