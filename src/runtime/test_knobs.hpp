#pragma once
// Environment knobs for automated runs. They are honoured only in the
// automated-run mode (BRIMVALE_E2E=1, which also requires BRIMVALE_DATA_DIR),
// so that a stray variable on a user's machine can never open a loopback port
// or swap the real desktop for a simulation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brimvale {

struct TestKnobs {
    bool automated_run = false;  // BRIMVALE_E2E is exactly "1"
    bool sim_platform = false;   // BRIMVALE_PLATFORM=sim, honoured
    bool ipc_bridge = false;     // BRIMVALE_IPC_BRIDGE=1, honoured
    // BRIMVALE_SHELL=gtk, honoured: the GTK shell even on the simulated
    // platform (window tests under a virtual display).
    bool gtk_shell = false;
    // Knobs that were set but refused because the automated-run mode is off.
    bool refused_sim_platform = false;
    bool refused_ipc_bridge = false;
    bool refused_gtk_shell = false;
    bool refused_ui_dir = false;  // BRIMVALE_TEST_UI_DIR
    // Model-download endpoints and trust, honoured only in the automated-run
    // mode; unset means the built-in value.
    std::optional<std::string> hub_base;          // BRIMVALE_TEST_HUB_BASE
    std::optional<std::string> hub_short_domain;  // BRIMVALE_TEST_HUB_SHORT_DOMAIN
    std::optional<std::string> mirror_base;       // BRIMVALE_TEST_MIRROR_BASE
    std::optional<std::string> resolve;           // BRIMVALE_TEST_RESOLVE "host:port:address,..."
    std::optional<std::string> ca_file;           // BRIMVALE_TEST_CA_FILE, PEM trusted instead of the system store
    std::optional<std::string> model_digests;     // BRIMVALE_TEST_MODEL_DIGESTS, JSON file of digests
    // BRIMVALE_TEST_REAL_GPU=1: the simulated platform keeps this machine's
    // real Vulkan adapter list, so a run on the simulation can still load a
    // model on a real (or software) Vulkan device.
    bool real_gpu = false;
    // BRIMVALE_TEST_NO_KEYRING=1: the simulated credential store is unavailable
    // from the start (a desktop without a keyring service).
    bool no_keyring = false;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment as an EnvLookup.
std::optional<std::string> read_process_env(const char* name);

// Reads the knobs through `env` (the process environment by default). A knob
// set outside the automated-run mode is ignored and marked as refused, so
// process entry can tell the person at the terminal (no logger exists yet).
TestKnobs read_test_knobs(const EnvLookup& env);
TestKnobs read_test_knobs();

// The value of the test knob `name` (a BRIMVALE_TEST_* variable); nothing
// when it is unset or the automated-run mode is off.
std::optional<std::string> honoured_test_knob(const char* name, const EnvLookup& env);
std::optional<std::string> honoured_test_knob(const char* name);

// The update checks' waits in milliseconds, shortened for an automated run:
// before the start's check (10 s by default) and between the checking rounds
// (6 hours).
inline constexpr const char* kUpdaterCheckDelayKnob = "BRIMVALE_TEST_UPDATER_CHECK_DELAY_MS";
inline constexpr const char* kUpdaterRecheckKnob = "BRIMVALE_TEST_UPDATER_RECHECK_MS";

// BRIMVALE_TEST_UI_DIR: a folder to serve the interface from instead of the
// files embedded into the executable (test pages of the automated runs).
inline constexpr const char* kTestUiDirVariable = "BRIMVALE_TEST_UI_DIR";

// The folder of BRIMVALE_TEST_UI_DIR; nothing when it is unset, empty or the
// automated-run mode is off, so a user's environment never swaps the interface.
std::optional<std::filesystem::path> test_ui_dir(const EnvLookup& env);

}  // namespace brimvale
