// One whole dictation on the simulation: start, speech into the simulated
// microphone, stop; the real preparation, the tiny Whisper model, delivery,
// insertion into the target window, the history row and the last transcript
// as the engine command answers it.

#include "audio/audio_fixture.hpp"

#include "engine/dictation/recording_router.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/history_save/history_save.hpp"
#include "engine/history/history_db.hpp"
#include "engine/router/router.hpp"
#include "engine/transcription/recognition.hpp"
#include "engine/whisper/whisper_backend.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "settings/settings_flags.hpp"
#include "support/recorder_fakes.hpp"
#include "support/router_fakes.hpp"
#include "support/history_fakes.hpp"

#include <gmock/gmock.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
namespace {

constexpr const char* kModelPath = BRIMVALE_TINY_WHISPER_MODEL;
constexpr const char* kModelText = BRIMVALE_TINY_WHISPER_TEXT;
constexpr const char* kSpeechPath = BRIMVALE_SPEECH_WAV;

// The backend the tiny model is loaded on, built before the fixture whose
// services recognise with it.
struct TinyModelBackend {
    whisper::WhisperModelBackend tiny_models_;
};

class EndToEndDictationTest : private TinyModelBackend, public AudioFixture {
protected:
    EndToEndDictationTest() : AudioFixture(tiny_models_) {}

    void SetUp() override {
        AudioFixture::SetUp();
        settings_cache::set_e2e_mode(false);
        settings_cache::set_wizard_active(false);
        auto loaded = whisper::load_whisper_model(*tiny_models_.whisper_slot(), kModelPath, "tiny-fixture");
        ASSERT_TRUE(loaded) << loaded.error().display();
        auto opened = history::init_history_db(history::history_db(), 
            history::HistoryDbInit{brimvale::testing::make_temp_dir("e2e") / "history.db", {}});
        ASSERT_TRUE(opened) << opened.error();

        // The model is resident already; residency is not under test here.
        services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
    }

    void TearDown() override {
        // The transcription task stores its entry in the history database
        // before it leaves Processing: the database is closed after it.
        await_dictation_work();
        (void)history::take_history_db();
        AudioFixture::TearDown();
    }

    static std::size_t speech_frames() {
        SF_INFO info{};
        SNDFILE* f = sf_open(kSpeechPath, SFM_READ, &info);
        EXPECT_NE(f, nullptr);
        if (f) sf_close(f);
        return static_cast<std::size_t>(info.frames) * 48000 / static_cast<std::size_t>(info.samplerate);
    }
};

TEST_F(EndToEndDictationTest, SpokenDictationReachesTheWindowTheHistoryAndTheLastTranscript) {
    const auto target = sim_->windows->add_window("Notes", "editor");
    auto started = start_dictation(services_, {.target_window = target});
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(sim_->audio->play_file(mic_, kSpeechPath));
    const int blocks = static_cast<int>(speech_frames() / 480) + 20;  // the speech, then 0.2 s of silence
    // In steps the consumer loop keeps up with: its chunk channel holds 200.
    for (int played = 0; played < blocks;) {
        const int step = std::min(50, blocks - played);
        play_blocks(step);
        played += step;
        ASSERT_TRUE(eventually([&] { return recording_buffer_len() == static_cast<std::size_t>(played) * 480; }))
            << recording_buffer_len() << " of " << played * 480;
    }
    clock_->advance(std::chrono::seconds(5));

    auto stopped = stop_recording(services_);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ(recording_answer_json(*stopped), (Json{{"status", "processing"}}));
    ASSERT_TRUE(eventually([&] { return !events("bv:history_entry_added").empty(); }));
    ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));

    // The tiny model's text, trimmed by the clean-up steps.
    const std::string expected = "Hello world.";
    ASSERT_EQ(std::string(kModelText), " " + expected);
    ASSERT_EQ(events("bv:transcription_started").size(), 1u);
    const auto completed = events("bv:transcription_completed");
    ASSERT_EQ(completed.size(), 1u);
    const Json& payload = completed[0].payload;
    EXPECT_EQ(payload["text"], expected);
    EXPECT_EQ(payload["language"], "en");
    EXPECT_TRUE(payload["duration"].is_number());
    EXPECT_EQ(payload["segments"].size(), 1u);
    EXPECT_EQ(payload["auto_insert"], true);
    EXPECT_EQ(payload["target_hwnd"], target);

    auto held = history::lock_history_db();
    ASSERT_TRUE(held);
    auto q = held.connection()->prepare("SELECT id, text, service FROM transcriptions");
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->step().value_or(false));
    EXPECT_EQ(events("bv:history_entry_added")[0].payload, (Json{{"id", q->column_int64(0)}}));
    EXPECT_EQ(q->column_text(1), expected);
    EXPECT_EQ(q->column_text(2), "whisper-cpp");

    std::promise<router::EngineResult> answer;
    // The start-up wiring's answer to `get_last_transcript`: the services'
    // last transcript, which delivery wrote.
    auto router_services = brimvale::testing::neutral_router_services();
    router_services.get_last_transcript = [this] { return services_.last_transcript.get(); };
    router::route_engine_command(router_services, router::EngineCommand::GetLastTranscript, Json::object(),
                                 [&](router::EngineResult r) { answer.set_value(std::move(r)); });
    auto last = answer.get_future().get();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (Json{{"text", expected}}));

    ASSERT_TRUE(eventually([&] { return sim_->windows->typed(target) == expected; }));
}

}  // namespace
}  // namespace brimvale::engine::audio::test
