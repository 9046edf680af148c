#pragma once
// Common ground of the profile tests: the simulated desktop (a foreground
// program a test chooses), the headless shell with every event recorded, an
// empty data folder and settings cache, and a fresh profile overlay with no
// profile applied.

#include "app/app_handle.hpp"
#include "data/data_paths.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/profiles/profiles.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A `profiles_list` element: `id`, named "P-<id>", with the given enabled
// flag and exe names, and `extra`'s fields laid over it.
inline Json profile(const std::string& id, bool enabled, std::vector<std::string> exes,
                    Json extra = Json::object()) {
    Json p{{"id", id}, {"name", "P-" + id}, {"enabled", enabled}, {"match_exes", exes}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

class ProfilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_data_root();
        settings_cache::reset_for_testing();
        overlay = std::make_unique<engine::profiles::ProfileOverlay>();
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        platform::install_platform(platform::sim::make_sim_platform(&sim, options));
        shell = shell::create_sim_shell();
        app::install_shell(shell.get());
        tap = shell->add_event_tap([this](const std::string& name, const Json& payload) {
            std::lock_guard hold(events_lock);
            events.emplace_back(name, payload);
        });
        engine::inference::set_active_engine(engine::inference::EngineKind::Whisper);
    }

    void TearDown() override {
        shell->remove_event_tap(tap);
        app::install_shell(nullptr);
        overlay.reset();
        settings_cache::reset_for_testing();
        engine::inference::set_active_engine(engine::inference::EngineKind::Whisper);
    }

    // Lays settings over the (empty) cache as overrides.
    static void set(const std::vector<std::pair<std::string, Json>>& values) {
        (void)settings_cache::apply_setting_overrides(values);
    }

    // Starts a simulated program with a window and gives that window the focus.
    platform::WindowId focus_program(const std::string& exe_path, const std::string& title = "Window") {
        const auto pid = sim->processes->start_process(fs::path(exe_path).filename().string(), fs::path(exe_path));
        const auto window = sim->windows->add_window(title, "class", pid);
        EXPECT_TRUE(sim->windows->set_foreground(window));
        return window;
    }

    std::vector<Json> payloads(const std::string& name) {
        std::lock_guard hold(events_lock);
        std::vector<Json> out;
        for (const auto& [n, p] : events) {
            if (n == name) out.push_back(p);
        }
        return out;
    }
    void clear_events() {
        std::lock_guard hold(events_lock);
        events.clear();
    }

    static void write_settings_text(const std::string& text) {
        fs::create_directories(data_paths::settings_path().parent_path());
        std::ofstream out(data_paths::settings_path(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string settings_text() {
        std::ifstream in(data_paths::settings_path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Made again by every SetUp, so a table row starts with no profile applied.
    std::unique_ptr<engine::profiles::ProfileOverlay> overlay;
    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<shell::SimShell> shell;
    std::uint64_t tap = 0;
    std::mutex events_lock;
    std::vector<std::pair<std::string, Json>> events;
};

}  // namespace brimvale::testing
