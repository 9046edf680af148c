/*
 * Checks that test-only settings taken from environment variables take effect only in an automated
 * run, which needs BRIMVALE_E2E set to exactly 1 and a BRIMVALE_DATA_DIR that is not empty. The
 * variables come from in-memory maps through a lookup function, so the real environment is neither
 * read nor changed. Tables of cases cover the platform, bridge, shell and interface folder, and
 * keep a setting that was refused apart from one that was not asked for.
 */
#include "runtime/test_knobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brimvale {
namespace {

// Reads the knobs as if `vars` were the whole environment. A name not in the map gives nullopt and
// a name mapped to "" gives an empty string, so cases can tell unset from empty. The lookup holds
// `vars` by reference and must not be used after this returns.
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
        // Rows are filled by position, so a new field belongs at the end. The row ending in true,
        // false, false, true sets sim, bridge, refused_bridge and gtk, and leaves refused_gtk
        // false.
        bool refused_bridge = false;
        bool gtk = false;
        bool refused_gtk = false;
    };
    // A refusal needs the exact value that would have switched the knob on: bridge "1" without an
    // automated run is refused, while "yes" or shell "GTK" inside one is merely ignored.
    // BRIMVALE_E2E "true" does not count as automated, so its bridge is refused.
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
        {"GTK shell on the simulated platform",
         {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}, {"BRIMVALE_PLATFORM", "sim"},
          {"BRIMVALE_SHELL", "gtk"}},
         true, false, false, true},
        {"GTK shell without automated run", {{"BRIMVALE_SHELL", "gtk"}}, false, false, false, false, true},
        {"other shell value", {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}, {"BRIMVALE_SHELL", "GTK"}},
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto knobs = knobs_for(c.vars);
        EXPECT_EQ(knobs.sim_platform, c.sim);
        EXPECT_EQ(knobs.ipc_bridge, c.bridge);
        EXPECT_EQ(knobs.refused_ipc_bridge, c.refused_bridge);
        EXPECT_EQ(knobs.gtk_shell, c.gtk);
        EXPECT_EQ(knobs.refused_gtk_shell, c.refused_gtk);
    }
}

TEST(TestKnobs, DownloadEndpointAndGpuKnobsOnlyInAutomatedRun) {
    const std::map<std::string, std::string> endpoints = {
        {"BRIMVALE_TEST_HUB_BASE", "https://hub.test:8443"},
        {"BRIMVALE_TEST_HUB_SHORT_DOMAIN", "short.test"},
        {"BRIMVALE_TEST_MIRROR_BASE", "https://mirror.test:8443/models"},
        {"BRIMVALE_TEST_RESOLVE", "hub.test:8443:127.0.0.1"},
        {"BRIMVALE_TEST_CA_FILE", "/tmp/ca.pem"},
        {"BRIMVALE_TEST_MODEL_DIGESTS", "/tmp/digests.json"},
        {"BRIMVALE_TEST_REAL_GPU", "1"},
    };
    // A copy, so that `endpoints` stays without the two enabling variables for the second read
    // below.
    auto automated = endpoints;
    automated["BRIMVALE_E2E"] = "1";
    automated["BRIMVALE_DATA_DIR"] = "/tmp/x";
    const auto honoured = knobs_for(automated);
    EXPECT_EQ(honoured.hub_base, "https://hub.test:8443");
    EXPECT_EQ(honoured.hub_short_domain, "short.test");
    EXPECT_EQ(honoured.mirror_base, "https://mirror.test:8443/models");
    EXPECT_EQ(honoured.resolve, "hub.test:8443:127.0.0.1");
    EXPECT_EQ(honoured.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(honoured.model_digests, "/tmp/digests.json");
    EXPECT_TRUE(honoured.real_gpu);

    const auto ignored = knobs_for(endpoints);
    // One knob that came through is enough to fail this, though the message will not say which.
    EXPECT_FALSE(ignored.hub_base || ignored.hub_short_domain || ignored.mirror_base || ignored.resolve ||
                 ignored.ca_file || ignored.model_digests || ignored.real_gpu);
}

TEST(TestKnobs, InterfaceFolderOnlyInAutomatedRun) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> vars;
        std::optional<std::filesystem::path> dir;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"automated run", {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}, {"BRIMVALE_TEST_UI_DIR", "/tmp/ui"}},
         std::filesystem::path("/tmp/ui"), false},
        {"a user's environment", {{"BRIMVALE_TEST_UI_DIR", "/tmp/ui"}}, std::nullopt, true},
        {"automated run without a data folder", {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_TEST_UI_DIR", "/tmp/ui"}},
         std::nullopt, true},
        {"empty", {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}, {"BRIMVALE_TEST_UI_DIR", ""}}, std::nullopt,
         false},
        {"unset", {{"BRIMVALE_E2E", "1"}, {"BRIMVALE_DATA_DIR", "/tmp/x"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One lookup serves both calls below, so the folder and the refusal are judged on the same
        // variables.
        const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.vars.find(name);
            if (it == c.vars.end()) return std::nullopt;
            return it->second;
        };
        // A nullopt `dir` matches only an absent result, not an empty path.
        EXPECT_EQ(test_ui_dir(env), c.dir);
        EXPECT_EQ(read_test_knobs(env).refused_ui_dir, c.refused);
    }
}

}  // namespace
}  // namespace brimvale
