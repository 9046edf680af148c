/*
 * Turns environment variables into the switches of an automated run, with one gate deciding
 * whether they count. Every lookup goes through an EnvLookup, so a caller can supply its own
 * variables; the overloads without one use the process environment. Single-knob lookups evaluate
 * the same gate again on each call, and nothing is cached between calls.
 */
#include "runtime/test_knobs.hpp"

#include <cstdlib>

namespace brimvale {

TestKnobs read_test_knobs(const EnvLookup& env) {
    TestKnobs knobs;
    auto e2e = env("BRIMVALE_E2E");
    auto data_dir = env("BRIMVALE_DATA_DIR");
    // Both variables are needed: BRIMVALE_E2E=1 with an empty BRIMVALE_DATA_DIR leaves the mode
    // off, and so does BRIMVALE_E2E=true.
    knobs.automated_run = e2e && *e2e == "1" && data_dir && !data_dir->empty();

    auto platform = env("BRIMVALE_PLATFORM");
    auto bridge = env("BRIMVALE_IPC_BRIDGE");
    bool wants_sim = platform && *platform == "sim";
    bool wants_bridge = bridge && *bridge == "1";
    auto shell = env("BRIMVALE_SHELL");
    bool wants_gtk = shell && *shell == "gtk";

    if (knobs.automated_run) {
        knobs.sim_platform = wants_sim;
        knobs.ipc_bridge = wants_bridge;
        knobs.gtk_shell = wants_gtk;
        knobs.hub_base = env("BRIMVALE_TEST_HUB_BASE");
        knobs.hub_short_domain = env("BRIMVALE_TEST_HUB_SHORT_DOMAIN");
        knobs.mirror_base = env("BRIMVALE_TEST_MIRROR_BASE");
        knobs.resolve = env("BRIMVALE_TEST_RESOLVE");
        knobs.ca_file = env("BRIMVALE_TEST_CA_FILE");
        knobs.model_digests = env("BRIMVALE_TEST_MODEL_DIGESTS");
        const auto real_gpu = env("BRIMVALE_TEST_REAL_GPU");
        knobs.real_gpu = real_gpu && *real_gpu == "1";
        const auto no_keyring = env("BRIMVALE_TEST_NO_KEYRING");
        knobs.no_keyring = no_keyring && *no_keyring == "1";
    } else {
        knobs.refused_sim_platform = wants_sim;
        knobs.refused_ipc_bridge = wants_bridge;
        knobs.refused_gtk_shell = wants_gtk;
        // Presence alone counts here, so even an empty value is marked refused, while test_ui_dir
        // treats empty as unset.
        knobs.refused_ui_dir = env(kTestUiDirVariable).has_value();
    }
    return knobs;
}

std::optional<std::string> read_process_env(const char* name) {
    const char* value = std::getenv(name);
    // A null from getenv means unset; a variable set to nothing comes back as an empty string,
    // which callers see as present.
    if (!value) return std::nullopt;
    return std::string(value);
}

TestKnobs read_test_knobs() { return read_test_knobs(read_process_env); }

std::optional<std::string> honoured_test_knob(const char* name, const EnvLookup& env) {
    if (!read_test_knobs(env).automated_run) return std::nullopt;
    return env(name);
}

std::optional<std::string> honoured_test_knob(const char* name) { return honoured_test_knob(name, read_process_env); }

std::optional<std::filesystem::path> test_ui_dir(const EnvLookup& env) {
    auto dir = honoured_test_knob(kTestUiDirVariable, env);
    if (!dir || dir->empty()) return std::nullopt;
    return std::filesystem::path(*dir);
}

}  // namespace brimvale
