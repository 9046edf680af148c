// A dictation runs on the settings it started with: a `service` or a profile
// changed while it is recorded or recognised (even by the next dictation
// starting with its own profile) reaches only the dictations that start
// afterwards. Runs the real start, stop, preparation, transcription task and
// delivery on the simulation; the recogniser and the LLM are fakes that say
// what they were asked.

#include "audio/audio_fixture.hpp"

#include "engine/audio/deliver.hpp"
#include "engine/audio/process_recording.hpp"
#include "engine/engine_state.hpp"
#include "engine/profiles/profiles.hpp"
#include "engine/transcription/transcription_task.hpp"
#include "settings_flags.hpp"

#include <future>
#include <memory>
#include <optional>

namespace brimvale::engine::audio::test {
namespace {

// Answers every request with a fixed text and keeps the translation target asked for.
class RecordingLlm final : public LlmPostProcessor {
public:
    void postprocess_text(LlmRequest request, LlmDone done) override {
        {
            std::lock_guard hold(lock_);
            targets_.push_back(request.translate_target.value_or(""));
        }
        done(std::string("translated"));
    }
    std::vector<std::string> targets() const {
        std::lock_guard hold(lock_);
        return targets_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> targets_;
};

Json profile_translating_to(const std::string& target) {
    return Json::array({Json{{"id", "p"},
                             {"name", "Pinned"},
                             {"enabled", true},
                             {"llm", Json{{"enabled", false}, {"translate_target", target}}}}});
}

class DictationSnapshotTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        profiles::reset_profile_override_for_testing();
        settings_cache::set_e2e_mode(false);
        set({{"service", "whisper-cpp"},
             {"profiles_enabled", true},
             {"profiles_active_id", "p"},
             {"profiles_list", profile_translating_to("fr")},
             {"history_enabled", false},
             {"transcribe_language", "en"},
             {"custom_words", "Brimvale"}});

        services_.recording.begin_profile_override = [] { return profiles::begin_profile_for_dictation(); };
        llm_ = std::make_shared<RecordingLlm>();
        services_.delivery.llm = llm_;
        services_.delivery.run_insertion = [](InsertionRequest) {};
        transcription::TranscriptionServices services;
        services.reload_service_model = [](const std::string&) {};
        services.transcribe_with_service = [this](const std::string& service, SharedAudio,
                                                  const SettingsSnapshot& config) -> AppResult<transcription::TranscriptionResult> {
            std::shared_future<void> gate;
            {
                std::lock_guard hold(lock_);
                recognised_.push_back(service + " " + config.get_str("transcribe_language", "") + " " +
                                    config.get_str("custom_words", ""));
                gate = gate_;
            }
            if (gate.valid()) gate.wait();
            return transcription::TranscriptionResult{"hello there", Json::array(), "en"};
        };
        services_.transcription = services;
    }

    void TearDown() override {
        AudioFixture::TearDown();
        profiles::reset_profile_override_for_testing();
    }

    // One second of a loud square wave into the microphone of the running recording.
    void speak() {
        std::vector<float> loud(96000);
        for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 24) % 2 == 0 ? 0.3f : -0.3f;
        ASSERT_TRUE(sim_->audio->feed(mic_, std::move(loud)));
        for (int played = 0; played < 100; played += 20) {
            play_blocks(20);
            ASSERT_TRUE(eventually([&] { return recording_buffer_len() >= static_cast<std::size_t>(played + 20) * 480; }));
        }
        clock_->advance(std::chrono::seconds(1));
    }

    std::vector<std::string> recognised_services() {
        std::lock_guard hold(lock_);
        return recognised_;
    }

    std::shared_ptr<RecordingLlm> llm_;
    std::mutex lock_;
    std::vector<std::string> recognised_;
    std::shared_future<void> gate_;
};

TEST_F(DictationSnapshotTest, ChangesDuringADictationReachOnlyTheNextOne) {
    // The first dictation's recognition waits until the test lets it go.
    std::promise<void> release;
    gate_ = release.get_future().share();

    ASSERT_TRUE(start_recording(services_, Json::object()));
    speak();
    // Changed while the first dictation is recorded: reaches only the next one.
    set({{"service", "parakeet"}, {"transcribe_language", "ru"}, {"custom_words", "Zized"}});
    auto stopped = stop_recording(services_);
    ASSERT_TRUE(stopped) << stopped.error().display();
    ASSERT_EQ(*stopped, (Json{{"status", "processing"}}));
    ASSERT_TRUE(eventually([&] { return recognised_services().size() == 1; }));

    // While it is recognised, the profile changes and the next dictation
    // starts with it, laying its own overrides over the settings.
    {
        std::lock_guard hold(lock_);
        gate_ = {};
    }
    set({{"profiles_list", profile_translating_to("de")}});
    auto second = start_recording(services_, Json::object());
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(settings_cache::get_str("translate_target_language", ""), "de");

    release.set_value();
    ASSERT_TRUE(eventually([&] { return llm_->targets().size() == 1; }));
    EXPECT_EQ(recognised_services()[0], "whisper-cpp en Brimvale") << "service, language and vocabulary of its start";
    EXPECT_EQ(llm_->targets()[0], "fr") << "the first dictation keeps its profile";
    ASSERT_TRUE(eventually([&] { return events("bv:transcription_completed").size() == 1; }));
    EXPECT_EQ(events("bv:transcription_completed")[0].payload["text"], "translated");
    EXPECT_EQ(settings_cache::get_str("translate_target_language", ""), "de")
        << "the first dictation's end leaves the running one's profile";

    // The second dictation: the new service and the new profile.
    speak();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(eventually([&] { return llm_->targets().size() == 2; }));
    EXPECT_EQ(recognised_services().at(1), "parakeet ru Zized");
    EXPECT_EQ(llm_->targets()[1], "de");
    ASSERT_TRUE(eventually([&] { return current_audio_state().kind == AudioStateKind::Idle; }));
    ASSERT_TRUE(eventually([] { return !profiles::profile_override_active(); }))
        << "the profile ends with the last dictation";
}

// The insertion reads its own settings from the dictation too: a trailing
// space switched on while a dictation is recognised reaches only the next one.
TEST_F(DictationSnapshotTest, InsertionSettingChangedDuringProcessingKeepsTheDictationsValue) {
    services_.delivery.run_insertion = nullptr;  // the real insertion into the simulated window
    set({{"insert_trailing_space", false}});
    const auto target = sim_->windows->add_window("Notes", "editor");
    std::promise<void> release;
    gate_ = release.get_future().share();

    ASSERT_TRUE(start_recording(services_, Json{{"target_hwnd", target}}));
    speak();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(eventually([&] { return recognised_services().size() == 1; }));
    set({{"insert_trailing_space", true}});
    {
        std::lock_guard hold(lock_);
        gate_ = {};
    }
    release.set_value();
    ASSERT_TRUE(eventually([&] { return sim_->windows->typed(target) == "translated"; }))
        << "typed: '" << sim_->windows->typed(target) << "'";
    ASSERT_TRUE(eventually([&] { return current_audio_state().kind == AudioStateKind::Idle; }));

    // The next dictation starts with the space switched on.
    ASSERT_TRUE(start_recording(services_, Json{{"target_hwnd", target}}));
    speak();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(eventually([&] { return sim_->windows->typed(target) == "translatedtranslated "; }))
        << "typed: '" << sim_->windows->typed(target) << "'";
}

}  // namespace
}  // namespace brimvale::engine::audio::test
