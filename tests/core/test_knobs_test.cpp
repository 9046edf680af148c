#include "test_knobs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brimvale {
namespace {

TestKnobs knobs_for(const std::map<std::string, std::string>& vars) {
    return read_test_knobs([&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(TestKnobs, HonouredOnlyInAutomatedRunWithDataDir) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> vars;
        bool sim;
        bool bridge;
        bool refused_bridge = false;
    };
    const std::vector<Case> cases = {
        {"both knobs in automated run",
         {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}, {"BRIMVALE_PLATFORM", "sim"},
          {"BRIMVALE_IPC_BRIDGE", "1"}},
         true, true},
        {"bridge without automated run", {{"BRIMVALE_IPC_BRIDGE", "1"}, {"BRIMVALE_PLATFORM", "sim"}}, false,
         false, true},
        {"automated run spelled true", {{"BRIMVALE_E2E", "true"}, {"BRIMVALE_DATA_DIR", "/tmp/x"},
                                        {"BRIMVALE_IPC_BRIDGE", "1"}},
         false, false, true},
        {"automated run with empty data dir",
         {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", ""}, {"BRIMVALE_IPC_BRIDGE", "1"}}, false, false, true},
        {"other platform value",
         {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}, {"BRIMVALE_PLATFORM", "SIM"}}, false, false},
        {"bridge value other than 1",
         {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}, {"BRIMVALE_IPC_BRIDGE", "yes"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto knobs = knobs_for(c.vars);
        EXPECT_EQ(knobs.sim_platform, c.sim);
        EXPECT_EQ(knobs.ipc_bridge, c.bridge);
        EXPECT_EQ(knobs.refused_ipc_bridge, c.refused_bridge);
    }
}

}  // namespace
}  // namespace brimvale
