// The live-preview task on the simulation with a scripted recogniser and a
// manual audio clock: the events the interface receives while a recording
// runs, and every way the preview ends. Each tick's latency is the time the
// script moves the clock on while the tick runs.
#include "engine/custom_vocabulary.hpp"
#include "audio/audio_fixture.hpp"

#include "engine/streaming/live_preview.hpp"
#include "engine/streaming/preview_rules.hpp"
#include "settings/settings_flags.hpp"
#include "support/recorder_fakes.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace brimvale::engine::streaming {
namespace {

using audio::test::AudioFixture;
using audio::test::Json;
using brimvale::test::eventually;
using testing::LogCapture;

constexpr std::uint32_t kRate = 16000;

// What one scripted tick answers and how long it takes.
struct Step {
    PreviewTickOutcome outcome;
    std::chrono::milliseconds latency{0};
};

Step said(std::vector<std::string> texts, std::chrono::milliseconds latency = std::chrono::milliseconds(200),
          std::optional<std::string> language = std::nullopt) {
    std::vector<PreviewWord> words;
    std::int64_t t = 0;
    for (auto& text : texts) words.push_back({std::move(text), t += 40});
    return {PreviewTickOutcome::recognised(std::move(words), std::move(language)), latency};
}

// What the preview handed the recogniser.
struct SeenTick {
    std::size_t samples = 0;
    std::string language;
    std::string prompt;
};

class LivePreviewTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        audio::place_state(audio::recorder(), audio::AudioState::recording(clock_->now()));
        services_.recorder = &audio::recorder();
        services_.clock = clock_;
        services_.model_ready = [this](service::Service) { return model_ready_.load(); };
        services_.run_tick = [this](const std::vector<float>& samples, std::uint32_t, service::Service,
                                    const std::string& language, const std::string& prompt) {
            std::unique_lock lock(m_);
            seen_.push_back({samples.size(), language, prompt});
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_ > 0; });
            --released_;
            ++returned_;
            if (throw_next_) {
                throw_next_ = false;
                throw std::runtime_error("recogniser crashed");
            }
            return answer_;
        };
    }
    void TearDown() override {
        // Also lets go a tick the preview gave up on, still on the blocking pool.
        release_any();
        if (runner_.joinable()) {
            recording_->stop_signal().publish(true);
            runner_.join();
        }
        EXPECT_TRUE(eventually([&] {
            std::lock_guard guard(m_);
            return returned_ == seen_.size();
        }));
        // The recorder is the test program's: no test leaves its floor to the next.
        audio::recorder().levels().set_noise_floor_db(0.0f);
        AudioFixture::TearDown();
    }

    // The recording gains `seconds` of audio at `level`.
    void speak(double seconds, float level = 0.1f) {
        recording_->append(std::vector<float>(static_cast<std::size_t>(seconds * kRate), level), 1);
    }

    void start(const std::string& language = "auto", const std::string& custom_words = "") {
        PreviewRequest request;
        request.service = service::Service::WhisperCpp;
        request.language = language;
        request.custom_words = custom_words;
        request.rate = kRate;
        request.recording = recording_;
        request.stop = recording_->stop_signal().subscribe();
        services_.active->store(true);
        runner_ = std::thread([this, r = std::move(request)]() mutable { run_live_preview(std::move(r), services_); });
        ASSERT_TRUE(eventually([&] { return previews().size() == 1; }));
    }

    std::vector<Json> previews() const {
        std::vector<Json> out;
        for (const auto& e : events("bv:live_preview")) out.push_back(e.payload);
        return out;
    }
    bool no_tick_out() {
        std::lock_guard guard(m_);
        return returned_ == seen_.size();
    }
    std::size_t ticks_seen() {
        std::lock_guard guard(m_);
        return seen_.size();
    }
    SeenTick seen(std::size_t n) {
        std::lock_guard guard(m_);
        return seen_.at(n);
    }
    void release_any() {
        std::lock_guard guard(m_);
        released_ += 100;
        cv_.notify_all();
    }

    // Lets the interval pass until the preview hands the recogniser a window.
    // The clock moves only while the preview waits for its interval.
    void await_tick() {
        const std::size_t before = ticks_seen();
        for (int round = 0; ticks_seen() == before; ++round) {
            ASSERT_LT(round, 20) << "the preview never ticked";
            ASSERT_TRUE(eventually([&] { return clock_->waiters() >= 1 || ticks_seen() > before; }));
            if (ticks_seen() > before) break;
            clock_->advance(std::chrono::milliseconds(kMinIntervalMs) * 4);
            // A check that does not tick goes back to waiting for the next interval.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (ticks_seen() == before && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // The running tick answers `step` after its latency.
    void answer(const Step& step) {
        clock_->advance(step.latency);
        std::lock_guard guard(m_);
        answer_ = step.outcome;
        ++released_;
        cv_.notify_all();
    }
    void tick(const Step& step) {
        await_tick();
        answer(step);
    }
    // A tick that answers words, waited for until its event is out.
    void tick_words(const Step& step) {
        const std::size_t before = previews().size();
        tick(step);
        ASSERT_TRUE(eventually([&] { return previews().size() == before + 1; }));
    }
    // Waits, with the clock standing still, until the preview has ended on
    // the outcome of its last tick. stopped() moves the clock while no tick
    // is out, and a tick counts as back once the recogniser returned, before
    // the preview has taken its outcome: on a loaded machine the clock could
    // otherwise pass the tick's time limit first.
    void ends_on_its_tick() {
        ASSERT_TRUE(eventually([&] { return !previews().empty() && previews().back()["active"] == false; }));
    }
    // Waits for the stop event (letting intervals pass) and the task's end;
    // answers its reason.
    std::string stopped() {
        EXPECT_TRUE(eventually([&] {
            // The clock moves only while no tick is out: a tick already
            // answered but not yet returned (a loaded machine) would
            // otherwise run into its time limit.
            if (clock_->waiters() >= 1 && no_tick_out()) clock_->advance(std::chrono::seconds(1));
            return !previews().empty() && previews().back()["active"] == false;
        }));
        runner_.join();
        EXPECT_FALSE(services_.active->load());
        const Json last = previews().back();
        EXPECT_EQ(last, (Json{{"committed", ""}, {"pending", ""}, {"active", false}, {"reason", last["reason"]}}));
        return last["reason"].get<std::string>();
    }

    std::shared_ptr<audio::Recording> recording_ = std::make_shared<audio::Recording>(kRate);
    PreviewServices services_;
    std::atomic<bool> model_ready_{true};
    std::thread runner_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<SeenTick> seen_;
    int released_ = 0;
    std::size_t returned_ = 0;
    bool throw_next_ = false;
    PreviewTickOutcome answer_;
};

Json shown(const std::string& committed, const std::string& pending) {
    return {{"committed", committed}, {"pending", pending}, {"active", true}};
}

TEST_F(LivePreviewTest, ARecordingUnderASecondSendsOnlyTheStartAndTheEnd) {
    speak(0.9);
    start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return clock_->waiters() >= 1; }));
        clock_->advance(std::chrono::seconds(1));
    }
    recording_->stop_signal().publish(true);
    EXPECT_EQ(stopped(), "ended");
    EXPECT_EQ(previews().size(), 2u);
    EXPECT_EQ(previews().front(), shown("", ""));
    EXPECT_EQ(ticks_seen(), 0u);
}

TEST_F(LivePreviewTest, CommittedTextGrowsAsTicksAgreeAndTheLanguageIsPinned) {
    LogCapture logs;
    speak(1.5);
    start("Auto", "Brimvale");
    tick_words(said({"Hello,", "world"}, std::chrono::milliseconds(200), "de"));
    speak(1.0);
    tick_words(said({"hello", "world", "this"}, std::chrono::milliseconds(200), "de"));
    speak(1.0);
    tick_words(said({"hello", "world", "this", "is"}));
    EXPECT_EQ(previews()[1], shown("", "Hello, world"));
    EXPECT_EQ(previews()[2], shown("hello world", "this"));
    EXPECT_EQ(previews()[3], shown("hello world this", "is"));

    // The first two ticks detected; once a word was committed the language is "de".
    EXPECT_EQ(seen(0).language, "Auto");
    EXPECT_EQ(seen(1).language, "Auto");
    EXPECT_EQ(seen(2).language, "de");
    EXPECT_EQ(logs.count(log::Level::Debug, "[live_preview] pinned language 'de' — skipping per-tick auto-detect"), 1u);
    // The prompt is the custom words, then the committed text.
    EXPECT_EQ(seen(0).prompt, "Brimvale");
    EXPECT_EQ(seen(2).prompt, "Brimvale hello world");
    // Each tick hears the whole window so far.
    EXPECT_EQ(seen(0).samples, 24'000u);
    EXPECT_EQ(seen(2).samples, 56'000u);

    audio::place_state(audio::recorder(), audio::AudioState::processing());
    EXPECT_EQ(stopped(), "ended");
    EXPECT_EQ(logs.count(log::Level::Debug, "[live_preview] stopped (ended)"), 1u);
}

TEST_F(LivePreviewTest, TenQuietChecksClearThePendingTextWithoutCommittingIt) {
    speak(1.5);
    start();
    tick_words(said({"one", "two"}));
    speak(0.5);
    tick_words(said({"one", "two", "three"}));
    // No new sound: the first quiet check still ticks (there are words to confirm).
    tick_words(said({"one", "two", "tree"}));
    EXPECT_EQ(previews().back(), shown("one two", "tree"));
    const std::size_t ticks = ticks_seen();
    ASSERT_TRUE(eventually([&] {
        if (clock_->waiters() >= 1) clock_->advance(std::chrono::seconds(1));
        return previews().size() == 5;
    }));
    EXPECT_EQ(previews().back(), shown("one two", ""));
    EXPECT_EQ(ticks_seen(), ticks);  // nothing was recognised while quiet
}

// The quiet test reads the noise floor of the recorder the preview watches:
// speech below the fixed threshold counts once that recorder's floor is lower.
TEST_F(LivePreviewTest, TheQuietTestFollowsTheFloorOfTheWatchedRecorder) {
    audio::recorder().levels().set_noise_floor_db(-80.0f);
    speak(1.5, 0.001f);
    start();
    await_tick();
    EXPECT_EQ(seen(0).samples, 24'000u);
}

TEST_F(LivePreviewTest, SpeechHeardDuringASkippedTickIsRecognisedOnceTheModelIsFree) {
    speak(1.5);
    start();
    // The model is busy (its warm-up still runs): the tick is skipped.
    tick({PreviewTickOutcome::skipped(), std::chrono::milliseconds(0)});
    // The speaker has stopped; the next check must still hear the speech.
    tick_words(said({"hello", "there"}));
    EXPECT_EQ(previews().back(), shown("", "hello there"));
    EXPECT_EQ(seen(1).samples, 24'000u);
}

TEST_F(LivePreviewTest, ThreeSlowTicksInARowEndThePreview) {
    LogCapture logs;
    const auto slow = std::chrono::milliseconds(kSlowTickMs + 1);
    speak(1.5);
    start();
    for (const auto latency : {slow, slow, std::chrono::milliseconds(kSlowTickMs), slow, slow}) {
        speak(0.5);
        tick_words(said({"a"}, latency));
    }
    speak(0.5);
    tick(said({"a"}, slow));
    ends_on_its_tick();
    EXPECT_EQ(stopped(), "slow");
    EXPECT_EQ(logs.count(log::Level::Debug, "[live_preview] bail-out: 3 consecutive ticks over 1000ms budget"), 1u);
}

TEST_F(LivePreviewTest, ThreeFailedTicksInARowOrACrashEndThePreviewWithError) {
    LogCapture logs;
    speak(1.5);
    start();
    const auto failing = [&] {
        speak(0.5);
        const std::size_t before = logs.containing("tick failed").size();
        tick({PreviewTickOutcome::failed("preview inference: whisper_full returned -6"), {}});
        ASSERT_TRUE(eventually([&] { return logs.containing("tick failed").size() == before + 1; }));
    };
    failing();
    failing();
    speak(0.5);
    tick_words(said({"a"}));  // a success resets the count
    failing();
    failing();
    speak(0.5);
    tick({PreviewTickOutcome::failed("preview inference: whisper_full returned -6"), {}});
    ends_on_its_tick();
    EXPECT_EQ(stopped(), "error");
    EXPECT_EQ(logs.count(log::Level::Debug, "[live_preview] tick failed (3/3): preview inference: whisper_full returned -6"),
              1u);

    // A recogniser that throws ends the next preview at once.
    recorded_.clear();
    speak(0.5);
    start();
    throw_next_ = true;
    tick({});
    ends_on_its_tick();
    EXPECT_EQ(stopped(), "error");
}

TEST_F(LivePreviewTest, ATickOverEightSecondsEndsThePreviewWithoutWaitingForIt) {
    LogCapture logs;
    speak(1.5);
    start();
    tick_words(said({"a"}));
    speak(0.5);
    // The next tick never answers in time.
    await_tick();
    ASSERT_TRUE(eventually([&] { return clock_->waiters() >= 1; }));
    clock_->advance(kTickTimeout);
    EXPECT_TRUE(eventually([&] { return !previews().empty() && previews().back()["active"] == false; }));
    EXPECT_EQ(logs.count(log::Level::Warn, "[live_preview] inference tick exceeded 8s — stopping preview"), 1u);
    release_any();  // the abandoned tick ends on its own
    EXPECT_EQ(stopped(), "timeout");
}

TEST_F(LivePreviewTest, AModelLeavingTheGpuEndsThePreviewWithUnloaded) {
    LogCapture logs;
    speak(1.5);
    start();
    tick({PreviewTickOutcome::unloaded(), {}});
    ends_on_its_tick();
    EXPECT_EQ(stopped(), "unloaded");

    recorded_.clear();
    start();
    model_ready_ = false;
    ASSERT_TRUE(eventually([&] { return clock_->waiters() >= 1; }));
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(stopped(), "unloaded");
    EXPECT_EQ(logs.count(log::Level::Debug, "[live_preview] model no longer on GPU — stopping"), 1u);
}

TEST_F(LivePreviewTest, LongWindowsAreCutToTheirLastFifteenSeconds) {
    struct Case {
        double seconds;
        std::size_t next_window;  // samples of the tick after the first
    };
    for (const Case c : {Case{20.0, 20 * kRate + kRate / 2}, Case{31.0, 15 * kRate + kRate / 2}}) {
        SCOPED_TRACE(c.seconds);
        recording_->clear();
        recorded_.clear();
        speak(c.seconds);
        start();
        tick_words(said({"a"}));
        speak(0.5);
        tick_words(said({"b"}));
        EXPECT_EQ(seen(ticks_seen() - 1).samples, c.next_window);
        recording_->stop_signal().publish(true);
        EXPECT_EQ(stopped(), "ended");
    }
}

TEST_F(LivePreviewTest, ArmingNeedsTheModelOnTheGpuAndNoPreviewRunning) {
    LogCapture logs;
    const SettingsSnapshot config = SettingsSnapshot::current();
    model_ready_ = false;
    EXPECT_FALSE(arm_live_preview(service::Service::WhisperCpp, recording_, config, services_));
    EXPECT_EQ(logs.count(log::Level::Debug, "[live_preview] not armed: whisper-cpp model not loaded on GPU"), 1u);

    model_ready_ = true;
    EXPECT_FALSE(arm_live_preview(service::Service::WhisperCpp, std::make_shared<audio::Recording>(0), config, services_));
    settings_cache::set_wizard_active(true);
    EXPECT_FALSE(arm_live_preview(service::Service::WhisperCpp, recording_, config, services_));
    settings_cache::set_wizard_active(false);
    EXPECT_TRUE(previews().empty());

    services_.active->store(true);
    EXPECT_FALSE(arm_live_preview(service::Service::WhisperCpp, recording_, config, services_));
    EXPECT_EQ(logs.count(log::Level::Debug, "[live_preview] not armed: previous preview task still active"), 1u);

    services_.active->store(false);
    ASSERT_TRUE(arm_live_preview(service::Service::WhisperCpp, recording_, config, services_));
    EXPECT_TRUE(services_.active->load());
    // A copy of the services (the program's arming keeps one) knows of the task.
    EXPECT_FALSE(arm_live_preview(service::Service::WhisperCpp, recording_, config, PreviewServices(services_)));
    ASSERT_TRUE(eventually([&] { return previews().size() == 1; }));
    recording_->stop_signal().publish(true);
    ASSERT_TRUE(eventually([&] { return !services_.active->load(); }));
    EXPECT_EQ(previews().back()["reason"], "ended");
}

// A pasted megabyte of custom words: the armed preview's recogniser gets the
// bounded vocabulary as its prompt, as every other use does.
TEST_F(LivePreviewTest, TheArmedPreviewPromptsWithTheBoundedCustomWords) {
    std::string huge;
    for (int i = 0; huge.size() < 1024 * 1024; ++i) huge += "Word" + std::to_string(i) + ", ";
    settings_cache::apply_setting_overrides({{"custom_words", huge}});
    const SettingsSnapshot config = SettingsSnapshot::current();
    settings_cache::apply_setting_overrides({{"custom_words", nullptr}});
    speak(1.5);
    ASSERT_TRUE(arm_live_preview(service::Service::WhisperCpp, recording_, config, services_));
    await_tick();
    const std::string prompt = seen(0).prompt;
    EXPECT_EQ(prompt, std::string(engine::custom_vocabulary::bound_custom_words(huge)));
    EXPECT_LE(prompt.size(), engine::custom_vocabulary::kMaxCustomWordsBytes);
    EXPECT_TRUE(prompt.starts_with("Word0, Word1, "));
    release_any();
    recording_->stop_signal().publish(true);
    ASSERT_TRUE(eventually([&] { return !services_.active->load(); }));
}

// The program's tick resamples the window with the converter of the cache
// its services were built with (the pipeline's), not with one of its own.
TEST(LivePreviewServices, TheProgramsTickResamplesWithTheCacheItIsHanded) {
    audio::ResamplerCache resamplers;
    const PreviewServices services = default_preview_services(
        testing::neutral_model_backend(), audio::recorder(), std::make_shared<audio::SystemAudioClock>(), resamplers);
    // Two seconds at 48 kHz: more than the least a tick recognises once at 16 kHz.
    const PreviewTickOutcome outcome =
        services.run_tick(std::vector<float>(96000, 0.0f), 48000, service::Service::Parakeet, "", "");
    EXPECT_EQ(outcome.kind, PreviewTickOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error, "preview_infer: unsupported service 'parakeet'");
    EXPECT_EQ(resamplers.cached_resampler_rate(), 48000u);
}

}  // namespace
}  // namespace brimvale::engine::streaming
