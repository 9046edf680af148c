#pragma once
// The set-up shared by the delivery, history hand-over and transcription task
// tests: the simulated platform, the headless shell with a tap on every event,
// an open history.db in a scratch folder, fresh settings, recording state and
// last transcript, delivery services whose insertion is recorded, and a
// teardown that waits for the detached work of the test's dictations.

#include "support/detached_work.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "app/app_handle.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/history_save/history_save.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/dictation/services.hpp"
#include "engine/history/history_db.hpp"
#include "engine/transcription/recognition.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "shell/sim_shell.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::engine::transcription::test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

using brimvale::test::eventually;

using brimvale::test::SeenEvent;

// One stored row of `transcriptions`, the columns this pipeline fills.
struct StoredRow {
    std::int64_t id = 0;
    std::string text;
    std::string language;
    double duration_secs = 0;
    std::string model_id;
    std::string service;
    std::optional<std::string> audio_path;
    std::optional<std::string> segments;
    std::optional<std::string> raw_text;
    std::optional<std::string> llm_mode;
};

class PipelineFixture : public ::testing::Test {
protected:
    static std::shared_ptr<platform::Platform> quiet_sim_platform(std::shared_ptr<platform::sim::SimPlatform>& sim) {
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        return platform::sim::make_sim_platform(&sim, options);
    }

    // The simulated platform the collaborators are built over; SetUp also
    // installs it for the code around the pipeline.
    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::shared_ptr<platform::Platform> platform_ = quiet_sim_platform(sim_);
    // The collaborators of the pipeline: delivery records its insertions;
    // tests fill the recognisers and the model slots.
    brimvale::testing::SlotModelBackend models_;
    brimvale::testing::PipelineValues values_;
    dictation::Services services_ = brimvale::testing::neutral_pipeline_services(values_, audio::recorder(), models_,
                                                                             history::history_db(), *platform_);

    void SetUp() override {
        brimvale::testing::clear_data_root();
        platform::install_platform(platform_);
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        tap_ = recorded_.attach(*shell_);
        settings_cache::reset_for_testing();
        settings_cache::set_e2e_mode(false);
        settings_cache::set_wizard_active(false);
        audio::recorder().reset();
        audio::recorder().forget_retry();

        // Insertion requests are kept, not typed.
        services_.delivery.insertion = insertions_;

        scratch_ = brimvale::testing::make_temp_dir("pipeline");
        auto opened = history::init_history_db(history::history_db(), history::HistoryDbInit{scratch_ / "history.db", {}});
        ASSERT_TRUE(opened) << opened.error();
    }

    void TearDown() override {
        // A transcription task, and an insertion delivery handed on, can
        // outlast the test's own waits: the services, their platform,
        // insertion clock and tracker and the history database the task
        // stores its entry in must outlive them.
        brimvale::test::await_dictation_work(services_);
        (void)history::take_history_db();
        shell_->remove_event_tap(tap_);
        app::install_shell(nullptr);
        settings_cache::reset_for_testing();
        settings_cache::set_e2e_mode(false);
        settings_cache::set_wizard_active(false);
    }

    static void set(const std::vector<std::pair<std::string, Json>>& values) {
        settings_cache::apply_setting_overrides(values);
    }

    std::vector<SeenEvent> events(const std::string& name) const { return recorded_.named(name); }
    std::vector<std::string> event_names() const { return recorded_.names(); }
    std::vector<brimvale::testing::RecordedInsertion> insertions() const {
        return insertions_->requests();
    }

    // The rows of `db` (the process's history database unless given).
    static std::vector<StoredRow> stored_rows(history::HistoryDb& db = history::history_db()) {
        std::vector<StoredRow> rows;
        auto held = history::lock_history_db(db);
        EXPECT_TRUE(held);
        if (!held) return rows;
        auto q = held.connection()->prepare(
            "SELECT id, text, language, duration_secs, model_id, service, audio_path, segments, raw_text, llm_mode "
            "FROM transcriptions ORDER BY id");
        EXPECT_TRUE(q) << q.error();
        if (!q) return rows;
        while (true) {
            auto step = q->step();
            if (!step || !*step) break;
            rows.push_back({q->column_int64(0), q->column_text(1), q->column_text(2), q->column_double(3),
                            q->column_text(4), q->column_text(5), q->column_optional_text(6),
                            q->column_optional_text(7), q->column_optional_text(8), q->column_optional_text(9)});
        }
        return rows;
    }

    // A result as Whisper gives it: one segment with its no-speech probability.
    static recognition_result::TranscriptionResult whisper_result(const std::string& text, double no_speech_prob = 0.01) {
        return {text, Json::array({{{"text", text}, {"start", 0.0}, {"end", 1.0}, {"no_speech_prob", no_speech_prob}}}),
                "en"};
    }

    static void keep_retry_audio() {
        audio::recorder().keep_for_retry(
            {std::make_shared<const std::vector<float>>(16000, 0.1f), 1.0f, dictation_value::Dictation{.target_hwnd = 7}});
    }

    std::unique_ptr<shell::SimShell> shell_;
    std::uint64_t tap_ = 0;
    fs::path scratch_;
    brimvale::test::EventRecorder recorded_;
    std::shared_ptr<brimvale::testing::RecordingInserter> insertions_ =
        std::make_shared<brimvale::testing::RecordingInserter>();
};

}  // namespace brimvale::engine::transcription::test
