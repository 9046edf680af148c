// A dictation runs on the settings it started with: a `service` or a profile
// changed while it is recorded or recognised (even by the next dictation
// starting with its own profile) reaches only the dictations that start
// afterwards. Runs the real start, stop, preparation, transcription task and
// delivery on the simulation; the recogniser and the LLM are fakes that say
// what they were asked.

#include "audio/audio_fixture.hpp"

#include "engine/dictation/recording_router.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/preparation/preparation.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/parakeet/parakeet_transcribe.hpp"
#include "engine/profiles/profile_overlay.hpp"
#include "engine/transcription/recognition.hpp"
#include "settings/settings_flags.hpp"
#include "support/recorder_fakes.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
using namespace ::brimvale::engine::preparation;
using namespace ::brimvale::engine::delivery;
using namespace ::brimvale::engine::llm_step;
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

// Every model id resolves to a file or folder that passes its check (the
// `custom_model_path` of the settings handed, when set, as the real lookups
// answer it first); a load fills the engine's slot and is kept in `loads` as
// "<id> <accelerator>" (a Whisper load also with its `gpu_device`), and in
// `handed` as "<file or folder> <gpu_device>". The voice-activity model's
// pre-load is kept in `loads` as "vad"; it runs when the settings handed turn
// `vad_enabled` on.
class LoadingBackend final : public residency::ModelBackend {
public:
    std::optional<residency::LoadedModelInfo> loaded_model(inference::EngineKind kind) override {
        std::lock_guard hold(lock_);
        const auto it = slots_.find(kind);
        if (it == slots_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::filesystem::path> resolve_whisper_model_path(const std::string& id,
                                                                    const SettingsSnapshot& config) override {
        return custom_or(config, "/models/ggml-" + id + ".bin");
    }
    std::optional<std::filesystem::path> resolve_parakeet_model_dir(const std::string& id,
                                                                    const SettingsSnapshot& config) override {
        return custom_or(config, "/models/" + id);
    }
    std::optional<std::filesystem::path> resolve_gigaam_model_dir(const std::string& id,
                                                                  const SettingsSnapshot& config) override {
        return custom_or(config, "/models/" + id);
    }
    AppResult<void> check_whisper_model_file(const std::filesystem::path&) override { return {}; }
    AppResult<void> check_parakeet_model_dir(const std::filesystem::path&) override { return {}; }
    AppResult<void> check_gigaam_model_dir(const std::filesystem::path&) override { return {}; }
    AppResult<void> load_whisper_model(const std::filesystem::path& path, const std::string& id,
                                       const SettingsSnapshot& config) override {
        return load(inference::EngineKind::Whisper, id, path,
                    config.get_str("whisper_accelerator", "auto") + " " + config.get_str("gpu_device", "auto"), config);
    }
    AppResult<void> load_parakeet_model(const std::filesystem::path& dir, const std::string& accelerator,
                                        const std::string& id, const SettingsSnapshot& config) override {
        return load(inference::EngineKind::Parakeet, id, dir, accelerator, config);
    }
    AppResult<void> load_gigaam_model(const std::filesystem::path& dir, const std::string& id,
                                      const std::string& accelerator, const SettingsSnapshot& config) override {
        return load(inference::EngineKind::GigaAM, id, dir, accelerator, config);
    }
    bool silence_removal_enabled(const SettingsSnapshot& config) override {
        return config.get_bool("vad_enabled", false);
    }
    AppResult<void> load_vad_model() override {
        std::lock_guard hold(lock_);
        loads_.push_back("vad");
        return {};
    }
    std::vector<std::string> loads() {
        std::lock_guard hold(lock_);
        return loads_;
    }
    std::vector<std::string> handed() {
        std::lock_guard hold(lock_);
        return handed_;
    }
    void reset() {
        std::lock_guard hold(lock_);
        slots_.clear();
        loads_.clear();
        handed_.clear();
    }

private:
    static std::filesystem::path custom_or(const SettingsSnapshot& config, const std::string& own) {
        const std::string custom = config.get_str("custom_model_path", "");
        return custom.empty() ? std::filesystem::path(own) : std::filesystem::path(custom);
    }
    AppResult<void> load(inference::EngineKind kind, const std::string& id, const std::filesystem::path& path,
                         const std::string& options, const SettingsSnapshot& config) {
        std::lock_guard hold(lock_);
        loads_.push_back(id + " " + options);
        handed_.push_back(path.string() + " " + config.get_str("gpu_device", "auto"));
        slots_[kind] = residency::LoadedModelInfo{id, path};
        return {};
    }

    std::mutex lock_;
    std::map<inference::EngineKind, residency::LoadedModelInfo> slots_;
    std::vector<std::string> loads_;
    std::vector<std::string> handed_;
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
        settings_cache::set_e2e_mode(false);
        set({{"service", "whisper-cpp"},
             {"profiles_enabled", true},
             {"profiles_active_id", "p"},
             {"profiles_list", profile_translating_to("fr")},
             {"history_enabled", false},
             {"transcribe_language", "en"},
             {"custom_words", "Brimvale"}});

        llm_ = std::make_shared<RecordingLlm>();
        services_.delivery.llm = llm_;
        services_.delivery.insertion = std::make_shared<brimvale::testing::RecordingInserter>();
        services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
        services_.recognisers.transcribe_with_service = [this](service::Service service, SharedAudio,
                                                  const SettingsSnapshot& config) -> AppResult<recognition_result::TranscriptionResult> {
            std::shared_future<void> gate;
            {
                std::lock_guard hold(lock_);
                recognised_.push_back(std::string(service::name(service)) + " " + config.get_str("transcribe_language", "") + " " +
                                    config.get_str("custom_words", ""));
                gate = gate_;
            }
            if (gate.valid()) gate.wait();
            return recognition_result::TranscriptionResult{"hello there", Json::array(), "en"};
        };
    }

    void TearDown() override {
        AudioFixture::TearDown();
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

    // The program's reload before recognition (ensure_model_for_service with
    // the settings it is handed) on `models`, held while `reload_gate_` is set.
    void reload_on(LoadingBackend& models) {
        services_.recognisers.reload_service_model = [this, &models](service::Service service,
                                                                       const SettingsSnapshot& config) {
            std::shared_future<void> gate;
            {
                std::lock_guard hold(lock_);
                gate = reload_gate_;
            }
            if (gate.valid()) {
                ++reloads_waiting_;
                gate.wait();
            }
            engine::residency::ensure_model_for_service(models, service, config);
        };
    }
    // Holds the next reloads until the answer is set.
    std::promise<void> hold_reloads() {
        std::promise<void> release;
        std::lock_guard hold(lock_);
        reload_gate_ = release.get_future().share();
        reloads_waiting_ = 0;
        return release;
    }
    void release_reloads(std::promise<void>& release) {
        {
            std::lock_guard hold(lock_);
            reload_gate_ = {};
        }
        release.set_value();
    }

    std::shared_ptr<RecordingLlm> llm_;
    std::mutex lock_;
    std::vector<std::string> recognised_;
    std::shared_future<void> gate_;
    std::shared_future<void> reload_gate_;
    std::atomic<int> reloads_waiting_{0};
    // The dictations' profile overlay: the services' own.
    profiles::ProfileOverlay& overlay() { return values_.profiles; }
};

TEST_F(DictationSnapshotTest, ChangesDuringADictationReachOnlyTheNextOne) {
    // The first dictation's recognition waits until the test lets it go.
    std::promise<void> release;
    gate_ = release.get_future().share();

    ASSERT_TRUE(start_dictation(services_, {}));
    speak();
    // Changed while the first dictation is recorded: reaches only the next one.
    set({{"service", "parakeet"}, {"transcribe_language", "ru"}, {"custom_words", "Zized"}});
    auto stopped = stop_recording(services_);
    ASSERT_TRUE(stopped) << stopped.error().display();
    ASSERT_EQ(recording_answer_json(*stopped), (Json{{"status", "processing"}}));
    ASSERT_TRUE(eventually([&] { return recognised_services().size() == 1; }));

    // While it is recognised, the profile changes and the next dictation
    // starts with it, laying its own overrides over the settings.
    {
        std::lock_guard hold(lock_);
        gate_ = {};
    }
    set({{"profiles_list", profile_translating_to("de")}});
    auto second = start_dictation(services_, {});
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
    ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));
    ASSERT_TRUE(eventually([this] { return !overlay().active(); }))
        << "the profile ends with the last dictation";
}

// A failed recognition keeps the audio for a retry, with the dictation's
// target window, but the kept entry does not hold the dictation's profile
// over the settings.
TEST_F(DictationSnapshotTest, RetryEntryKeepsTheTargetButNotTheProfile) {
    services_.recognisers.transcribe_with_service = [](service::Service, SharedAudio, const SettingsSnapshot&)
        -> AppResult<recognition_result::TranscriptionResult> { return tl::unexpected(AppError::engine("no model")); };
    ASSERT_TRUE(start_dictation(services_, {.target_window = 31}));
    ASSERT_TRUE(overlay().active());
    speak();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(eventually([&] { return events("bv:transcription_error").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));

    const auto kept = recorder().retry_audio();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->dictation.target_hwnd, std::optional<std::int64_t>(31));
    EXPECT_TRUE(eventually([this] { return !overlay().active(); })) << "the profile ends with the dictation";
    EXPECT_EQ(settings_cache::get_str("translate_target_language", ""), "");
}

// The insertion reads its own settings from the dictation too: an insertion
// setting changed while a dictation is recognised reaches only the next one.
TEST_F(DictationSnapshotTest, InsertionSettingChangedDuringProcessingKeepsTheDictationsValue) {
    // The real insertion into the simulated window.
    services_.delivery.insertion =
        brimvale::testing::typing_inserter(services_.platform, services_.insertion_tracker, services_.hotkeys);

    struct Case {
        const char* name;
        // Laid over the settings before the first dictation starts (the
        // rows run one after the other on the same settings).
        Json settings;
        // Changed while the first dictation is recognised.
        Json change;
        // What the window (and, for a paste, the clipboard) shows after the
        // first and after the second dictation.
        std::string after_first;
        std::string after_second;
    };
    const Case cases[] = {
        {"trailing space", Json{{"insert_trailing_space", false}}, Json{{"insert_trailing_space", true}},
         "translated", "translatedtranslated "},
        {"clipboard behaviour",
         Json{{"insert_trailing_space", false}, {"insert_method", "clipboard"}, {"clipboard_behaviour", "visible"}},
         Json{{"clipboard_behaviour", "hidden"}}, "translated|visible", "translatedtranslated|hidden"},
    };
    std::size_t inserted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, Json>> before;
        for (const auto& [key, value] : c.settings.items()) before.emplace_back(key, value);
        set(before);
        const bool through_clipboard = c.settings.contains("insert_method");
        const auto target = sim_->windows->add_window("Notes", "editor");
        // The typed text, and for a paste how the last pasted text was marked on the clipboard.
        const auto seen = [&] {
            std::string out = sim_->windows->typed(target);
            if (!through_clipboard) return out;
            std::string marked = "none";
            for (const auto& entry : sim_->clipboard->history()) {
                if (entry.text == "translated") marked = entry.hidden ? "hidden" : "visible";
            }
            return out + "|" + marked;
        };
        std::promise<void> release;
        gate_ = release.get_future().share();

        ASSERT_TRUE(start_dictation(services_, {.target_window = target}));
        speak();
        ASSERT_TRUE(stop_recording(services_));
        ASSERT_TRUE(eventually([&] { return recognised_services().size() == 1; }));
        std::vector<std::pair<std::string, Json>> change;
        for (const auto& [key, value] : c.change.items()) change.emplace_back(key, value);
        set(change);
        {
            std::lock_guard hold(lock_);
            gate_ = {};
        }
        release.set_value();
        ASSERT_TRUE(eventually([&] { return seen() == c.after_first; })) << "seen: '" << seen() << "'";
        // The insertion has ended (a paste puts the clipboard back after it).
        ASSERT_TRUE(eventually([&] { return events("text:inserted").size() == inserted + 1; }));
        ++inserted;
        ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));

        // The next dictation starts with the changed setting.
        ASSERT_TRUE(start_dictation(services_, {.target_window = target}));
        speak();
        ASSERT_TRUE(stop_recording(services_));
        ASSERT_TRUE(eventually([&] { return seen() == c.after_second; })) << "seen: '" << seen() << "'";
        ASSERT_TRUE(eventually([&] { return events("text:inserted").size() == inserted + 1; }));
        ++inserted;
        ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));
        std::lock_guard hold(lock_);
        recognised_.clear();
    }
}

// The model reload before recognition chooses the model and how it is loaded
// from the dictation too, and the Parakeet recogniser reads its language from
// it: a model setting changed while a dictation is processed (its reload
// still waiting) reaches the next dictation only.
TEST_F(DictationSnapshotTest, ModelSettingChangedDuringProcessingLoadsTheDictationsModel) {
    LoadingBackend models;
    reload_on(models);
    // Parakeet goes on from the service dispatch to the local recogniser, as
    // in the program, which says the language it would recognise in.
    std::vector<std::string> languages;
    const auto dispatch = services_.recognisers.transcribe_with_service;
    services_.recognisers.transcribe_with_service = [this, dispatch](service::Service service, SharedAudio audio,
                                                                       const SettingsSnapshot& config) {
        auto answer = dispatch(service, audio, config);
        if (service != service::Service::Parakeet) return answer;
        return transcription::transcribe_locally(services_.recognisers.local, services_.model_backend, service,
                                                 std::move(audio), config);
    };
    services_.recognisers.local.parakeet = [this, &languages](std::shared_ptr<const std::vector<float>>,
                                                          const SettingsSnapshot& config)
        -> AppResult<recognition_result::TranscriptionResult> {
        std::lock_guard hold(lock_);
        languages.push_back(parakeet::parakeet_language(config));
        return recognition_result::TranscriptionResult{"hello there", Json::array(), "en"};
    };

    struct Case {
        const char* name;
        // Laid over the settings before the first dictation starts; no model is resident then.
        Json settings;
        // Changed while the first dictation's reload waits.
        Json change;
        // The loads after the first and after the second dictation.
        std::vector<std::string> after_first;
        std::vector<std::string> after_second;
        // What the loads of both dictations were handed (their file or
        // folder and `gpu_device`), and the languages Parakeet recognised
        // them in; left empty, not looked at.
        std::vector<std::string> handed{};
        std::vector<std::string> languages{};
    };
    const Case cases[] = {
        {"whisper model", Json{{"service", "whisper-cpp"}, {"model_size", "base"}}, Json{{"model_size", "small"}},
         {"base auto auto"}, {"base auto auto", "small auto auto"}},
        // The resident model is the one the next dictation selects, so only
        // the first dictation loads.
        {"whisper device",
         Json{{"service", "whisper-cpp"}, {"model_size", "base"}, {"whisper_accelerator", "cpu"}, {"gpu_device", "auto"}},
         Json{{"whisper_accelerator", "gpu"}, {"gpu_device", "1"}}, {"base cpu auto"}, {"base cpu auto"}},
        // A resident Parakeet model is kept whatever the setting names.
        {"parakeet model and accelerator",
         Json{{"service", "parakeet"}, {"parakeet_model", "parakeet-one"}, {"ort_accelerator", "cpu"}},
         Json{{"parakeet_model", "parakeet-two"}, {"ort_accelerator", "gpu"}}, {"parakeet-one cpu"},
         {"parakeet-one cpu"}},
        // The rows below name every setting they rely on: the rows run one
        // after the other on the same settings.
        {"whisper custom model path",
         Json{{"service", "whisper-cpp"}, {"model_size", "base"}, {"whisper_accelerator", "auto"},
              {"gpu_device", "auto"}, {"custom_model_path", ""}, {"vad_enabled", false}},
         Json{{"model_size", "small"}, {"custom_model_path", "/custom/mine.bin"}}, {"base auto auto"},
         {"base auto auto", "small auto auto"}, {"/models/ggml-base.bin auto", "/custom/mine.bin auto"}},
        {"parakeet custom folder and gpu device",
         Json{{"service", "parakeet"}, {"parakeet_model", "parakeet-one"}, {"ort_accelerator", "cpu"},
              {"gpu_device", "auto"}, {"custom_model_path", ""}, {"vad_enabled", false}},
         Json{{"gpu_device", "1"}, {"custom_model_path", "/custom/parakeet"}}, {"parakeet-one cpu"},
         {"parakeet-one cpu"}, {"/models/parakeet-one auto"}},
        {"gigaam custom folder and gpu device",
         Json{{"service", "gigaam"}, {"gigaam_model", "gigaam-one"}, {"ort_accelerator", "cpu"},
              {"gpu_device", "auto"}, {"custom_model_path", ""}, {"vad_enabled", false}},
         Json{{"gpu_device", "1"}, {"custom_model_path", "/custom/gigaam"}}, {"gigaam-one cpu"}, {"gigaam-one cpu"},
         {"/models/gigaam-one auto"}},
        // The voice-activity model is pre-loaded after a load only when the
        // dictation that loads turns it on.
        {"voice activity pre-load",
         Json{{"service", "whisper-cpp"}, {"model_size", "base"}, {"whisper_accelerator", "auto"},
              {"gpu_device", "auto"}, {"custom_model_path", ""}, {"vad_enabled", false}},
         Json{{"model_size", "small"}, {"vad_enabled", true}}, {"base auto auto"},
         {"base auto auto", "small auto auto", "vad"}},
        {"parakeet language",
         Json{{"service", "parakeet"}, {"parakeet_model", "parakeet-one"}, {"ort_accelerator", "cpu"},
              {"gpu_device", "auto"}, {"custom_model_path", ""}, {"vad_enabled", false},
              {"transcribe_language", "en"}},
         Json{{"transcribe_language", "de"}}, {"parakeet-one cpu"}, {"parakeet-one cpu"}, {}, {"en", "de"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        models.reset();
        {
            std::lock_guard hold(lock_);
            languages.clear();
        }
        std::vector<std::pair<std::string, Json>> before;
        for (const auto& [key, value] : c.settings.items()) before.emplace_back(key, value);
        set(before);
        auto release = hold_reloads();

        ASSERT_TRUE(start_dictation(services_, {}));
        speak();
        ASSERT_TRUE(stop_recording(services_));
        ASSERT_TRUE(eventually([&] { return reloads_waiting_.load() == 1; }));
        std::vector<std::pair<std::string, Json>> change;
        for (const auto& [key, value] : c.change.items()) change.emplace_back(key, value);
        set(change);
        release_reloads(release);
        ASSERT_TRUE(eventually([&] { return recognised_services().size() == 1; }));
        EXPECT_EQ(models.loads(), c.after_first);
        ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));

        // The next dictation starts with the changed setting.
        ASSERT_TRUE(start_dictation(services_, {}));
        speak();
        ASSERT_TRUE(stop_recording(services_));
        ASSERT_TRUE(eventually([&] { return recognised_services().size() == 2; }));
        EXPECT_EQ(models.loads(), c.after_second);
        ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));
        if (!c.handed.empty()) {
            EXPECT_EQ(models.handed(), c.handed);
        }
        std::lock_guard hold(lock_);
        if (!c.languages.empty()) {
            EXPECT_EQ(languages, c.languages);
        }
        recognised_.clear();
    }
}

// A profile's model belongs to the dictation it started with: the next
// dictation laying another profile's model over the settings while the first
// one's reload waits leaves the first loading its own.
TEST_F(DictationSnapshotTest, ProfileModelOfADictationOutlivesTheNextDictationsProfile) {
    LoadingBackend models;
    reload_on(models);
    const auto profile_with_model = [](const std::string& model) {
        return Json::array({Json{{"id", "p"},
                                 {"name", "Pinned"},
                                 {"enabled", true},
                                 {"override_asr", true},
                                 {"service", "whisper-cpp"},
                                 {"model", model}}});
    };
    set({{"model_size", "tiny"}, {"profiles_list", profile_with_model("base")}});
    auto release = hold_reloads();

    ASSERT_TRUE(start_dictation(services_, {}));
    speak();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(eventually([&] { return reloads_waiting_.load() == 1; }));
    set({{"profiles_list", profile_with_model("small")}});
    ASSERT_TRUE(start_dictation(services_, {}));
    ASSERT_EQ(settings_cache::get_str("model_size", ""), "small") << "the second dictation's profile is laid over";
    release_reloads(release);
    ASSERT_TRUE(eventually([&] { return recognised_services().size() == 1; }));
    EXPECT_EQ(models.loads(), std::vector<std::string>{"base auto auto"});

    speak();
    ASSERT_TRUE(stop_recording(services_));
    ASSERT_TRUE(eventually([&] { return recognised_services().size() == 2; }));
    EXPECT_EQ(models.loads(), (std::vector<std::string>{"base auto auto", "small auto auto"}));
    ASSERT_TRUE(eventually([&] { return recorder().state().kind == AudioStateKind::Idle; }));
    ASSERT_TRUE(eventually([this] { return !overlay().active(); }));
}

}  // namespace
}  // namespace brimvale::engine::audio::test
