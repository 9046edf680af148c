/*
 * Gives a settings test a known start: stored files, cached settings and start-up notes are
 * cleared, then a simulated file system is put in front of the real one. The code under test goes
 * through that file system, where a test can arm failures. The helpers here use standard streams
 * instead, so an armed failure does not disturb how a test prepares or inspects files.
 */
#pragma once
// Common ground of the settings tests: an empty data folder, an empty cache,
// and the simulated file system (the real disk, failures on cue).

#include "data/data_paths.hpp"
#include "platform/file_system.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "data/startup_notes.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace brimvale::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_data_root();
        settings_cache::reset_for_testing();
        startup_notes::reset_startup_notes_for_testing();
        disk = std::make_shared<platform::sim::SimFileSystem>();
        platform::install_file_system(disk);
    }
    void TearDown() override {
        platform::install_file_system(nullptr);
        settings_cache::reset_for_testing();
        startup_notes::reset_startup_notes_for_testing();
    }

    static fs::path settings_file() { return data_paths::settings_path(); }

    static void write_raw(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static void write_settings(const std::string& text) { write_raw(settings_file(), text); }
    // A file that cannot be opened gives an empty string, which read_settings then turns into a
    // parse exception instead of an empty object.
    static std::string read_raw(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static Json read_settings() { return Json::parse(read_raw(settings_file())); }
    static Json bundled_defaults() { return Json::parse(read_raw(resolve_resource_path("settings.default.json"))); }

    // Made anew for every test, so failures armed in one do not reach the next.
    std::shared_ptr<platform::sim::SimFileSystem> disk;
};

}  // namespace brimvale::testing
