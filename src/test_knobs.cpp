/*
 * Turns four environment variables into a TestKnobs value through a replaceable lookup, the
 * parameterless overload supplying the process environment. The simulated platform and the bridge
 * are granted only in an automated run; requested outside one, each is left unset and logged as
 * ignored.
 */
#include "test_knobs.hpp"

#include "log.hpp"

#include <cstdlib>

namespace brimvale {
namespace {
constexpr auto kLogTarget = "brimvale_lib::test_knobs";
}

TestKnobs read_test_knobs(const EnvLookup& env) {
    TestKnobs knobs;
    auto e2e = env("BRIMVALE_E2E");
    auto data_dir = env("BRIMVALE_DATA_DIR");
    // Both conditions must hold: exactly "1" (so "true" does not count) and a data directory that
    // is set and not empty.
    knobs.automated_run = e2e && *e2e == "1" && data_dir && !data_dir->empty();

    auto platform = env("BRIMVALE_PLATFORM");
    auto bridge = env("BRIMVALE_IPC_BRIDGE");
    bool wants_sim = platform && *platform == "sim";
    bool wants_bridge = bridge && *bridge == "1";

    if (knobs.automated_run) {
        knobs.sim_platform = wants_sim;
        knobs.ipc_bridge = wants_bridge;
    } else {
        if (wants_sim) {
            log::warn(kLogTarget, "BRIMVALE_PLATFORM=sim ignored: only honoured with BRIMVALE_E2E=1");
        }
        if (wants_bridge) {
            log::warn(kLogTarget, "BRIMVALE_IPC_BRIDGE=1 ignored: only honoured with BRIMVALE_E2E=1");
        }
    }
    return knobs;
}

TestKnobs read_test_knobs() {
    return read_test_knobs([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace brimvale
