#pragma once
// The file-operation commands on the simulation: a simulated desktop that
// records what it opened, the simulated shell running its UI loop on a thread
// of its own (dialogs answer there), the commands added to the test's own
// handler table and a fresh data folder.

#include "app/app_handle.hpp"
#include "command_surface/command_test_support.hpp"
#include "desktop/file_dialogs.hpp"
#include "engine/file_ops/file_ops_commands.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/sim_shell.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FileOpsTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        clear_data_root();
        platform::install_platform(platform::sim::make_sim_platform(&sim_, {false, false}));
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        ui_thread_ = std::thread([this] { shell_->run(); });
        engine::file_ops::register_file_ops_commands(handlers_, engine::voice_commands::machine_voice_command_time());
        desktop::register_file_dialog_commands(handlers_);
    }

    void TearDown() override {
        shell_->exit(0);
        ui_thread_.join();
        app::install_shell(nullptr);
        platform::install_file_system(nullptr);
        EngineCommandTest::TearDown();
    }

    std::vector<std::string> opened() const { return sim_->opener->opened(); }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<shell::SimShell> shell_;
    std::thread ui_thread_;
};

}  // namespace brimvale::testing
