#pragma once
// Where back-end events go. Code that sends events takes an `Events&` handed
// down by its caller instead of reaching for the process-wide shell, so a
// test can hand a recorder and read exactly what was sent.

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale {

class Events {
public:
    virtual ~Events() = default;
    // Sends `event` with `payload` to every window. Safe from any thread.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

// Sends to the shell installed by process entry; before it is installed (and
// in tests that install none) events go nowhere.
class ShellEvents final : public Events {
public:
    void emit(const std::string& event, const nlohmann::json& payload) override;
};

}  // namespace brimvale
