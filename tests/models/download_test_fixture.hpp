/*
 * Gives each test a local hub server, a simulated shell running on its own thread and a recorder
 * of the shell's events, with the download commands registered on the test's handlers. A command
 * run through start_and_wait may hand a task to the spawner, which runs it on a detached thread
 * and counts it in started_ and finished_. Once the count moves, the test reads the files under
 * ggml_ and the events recorded meanwhile. The tasks hold the fixture's address, so teardown waits
 * for both counts to meet before it takes anything apart.
 */
#pragma once
// The fixture of the model download tests: a stand-in hub over HTTPS that the
// download endpoints point at, the simulated shell whose events are
// recorded, and the engine's download commands with their background tasks
// run on threads the test counts.

#include "app/app_handle.hpp"
#include "command_surface/command_test_support.hpp"
#include "data/data_paths.hpp"
#include "engine/models/download/download_commands.hpp"
#include "engine/models/download/endpoints.hpp"
#include "engine/models/integrity.hpp"
#include "models/models_test_support.hpp"
#include "models/stand_in_hub.hpp"
#include "shell/sim_shell.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/test_data_root.hpp"
#include "settings/models_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace brimvale::testing {

namespace dl = engine::models::download;
using test::eventually;

const std::string kRepoPath = "/ggerganov/whisper.cpp/resolve/main/";

// The same seed gives the same bytes on every run, since the standard fixes the output of mt19937.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

inline std::string sha256_of(const std::string& bytes) {
    const fs::path file = make_temp_dir("digest") / "f";
    write_bytes(file, bytes);
    return *engine::models::file_sha256(file);
}

class ModelDownloadTest : public EngineCommandTest {
protected:
    void SetUp() override {
        EngineCommandTest::SetUp();
        clear_data_root();
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        ui_ = std::thread([this] { shell_->run(); });
        events_.attach(*shell_);
        dl::register_download_commands(handlers_);
        // started_ goes up on the calling thread before the new thread exists, so a task is
        // counted by the time the spawner returns. finished_ goes up only after the task has
        // returned.
        dl::set_download_spawner_for_testing([this](std::function<void()> task) {
            ++started_;
            std::thread([this, task = std::move(task)] {
                task();
                ++finished_;
            }).detach();
        });
        auto endpoints = dl::make_download_endpoints(hub_.origin("hub.test"), "short.test",
                                                     hub_.origin("mirror.test") + "/models");
        endpoints.resolve = hub_.resolve_list();
        endpoints.ca_file = hub_.ca_file();
        dl::set_download_endpoints_for_testing(endpoints);
        ggml_ = settings_cache::engine_models_dir("ggml");
    }

    void TearDown() override {
        // Detached threads cannot be joined, and each one still writes finished_ in this object,
        // so this wait stands in for the join.
        EXPECT_TRUE(eventually([this] { return finished_ == started_; }));
        dl::set_download_spawner_for_testing(nullptr);
        dl::set_download_endpoints_for_testing(std::nullopt);
        engine::models::set_model_digest_overrides_for_testing(std::nullopt);
        // run() has to return before the join can, and the installed pointer is cleared while
        // shell_ still owns the shell.
        shell_->exit(0);
        ui_.join();
        app::install_shell(nullptr);
        EngineCommandTest::TearDown();
    }

    // Starts a download and waits for its task to end.
    Json download(const std::string& id) { return start_and_wait("download_model", {{"model_id", id}}); }

    // Runs a command that may start a download and waits for that task.
    Json start_and_wait(const std::string& command, const Json& params) {
        // Read before the command runs, because a quick task may end before the answer is back:
        // with 2 finished tasks before, the wait ends at 3.
        const int before = finished_;
        auto answer = run_engine_command(command, params);
        EXPECT_TRUE(answer) << answer.error();
        // Other answers, such as "already_downloaded", start no task, and waiting for one would
        // run into the time limit.
        if (answer && (*answer)["status"] == "downloading") {
            EXPECT_TRUE(eventually([&] { return finished_ > before; }));
        }
        return answer.value_or(Json());
    }

    // The completion, closing progress and error events, in the order sent.
    std::vector<std::string> closing_events() const {
        std::vector<std::string> order;
        for (const auto& e : events_.all()) {
            if (e.name == "bv:download_completed") order.push_back("completed");
            if (e.name == "bv:download_progress" && e.payload.value("completed", false)) order.push_back("closing");
            if (e.name == "bv:download_error") order.push_back("error");
        }
        return order;
    }

    // An event without a model_id counts as having an empty one, so it is left out for any real
    // id.
    std::vector<test::SeenEvent> events_for(const std::string& name, const std::string& id) const {
        std::vector<test::SeenEvent> out;
        for (auto& e : events_.named(name))
            if (e.payload.value("model_id", "") == id) out.push_back(std::move(e));
        return out;
    }

    StandInHub hub_;
    std::unique_ptr<shell::SimShell> shell_;
    std::thread ui_;
    test::EventRecorder events_;
    std::atomic<int> started_{0};
    std::atomic<int> finished_{0};
    fs::path ggml_;
};

}  // namespace brimvale::testing
