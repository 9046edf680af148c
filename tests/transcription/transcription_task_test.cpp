// The history hand-over and the transcription task: what is stored, the
// discarding of a reset run, the saved WAV file's fate, the model re-load
// bound and the return to Idle.

#include "transcription/pipeline_fixture.hpp"

#include "engine/dictation/recording_commands.hpp"
#include "engine/dictation/finish_dictation.hpp"
#include "engine/dictation/retranscription_handover.hpp"
#include "engine/residency/model_loader.hpp"
#include "support/history_fakes.hpp"
#include "support/recorder_fakes.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <fstream>
#include <future>

namespace brimvale::engine::transcription::test {
using namespace ::brimvale::engine::dictation;
using namespace brimvale::dictation_value;
namespace {

using delivery::DeliveryKind;
using delivery::DeliveryOutcome;
using brimvale::testing::LogCapture;

// The settings as they are now, recognising with `service`.
SettingsSnapshot dictation_settings(const std::string& service) {
    // The current settings are copied and the change goes into the copy, so the process's own
    // settings keep their service. The helper dictation() of the hand-over tests goes through
    // set() instead.
    nlohmann::json values = SettingsSnapshot::current().values();
    values["service"] = service;
    return SettingsSnapshot(std::move(values));
}

// ---- History hand-over ----

class HistoryHandoverTest : public PipelineFixture {
protected:
    // Fills the text and leaves the raw text and the LLM fields at their defaults.
    // OptionalColumnsStayAbsent relies on that when it expects those columns to be empty.
    static DeliveryOutcome delivered(std::string text) {
        DeliveryOutcome o{DeliveryKind::Delivered};
        o.text = std::move(text);
        return o;
    }
    // A dictation with `service` that starts now, on the settings as they are.
    static dictation_value::Dictation dictation(const std::string& service) {
        set({{"service", service}});
        // The snapshot is taken after set(), so it holds the service just written. A later set()
        // must not reach it, or the two dictations of the next test would end up with the same
        // settings.
        dictation_value::Dictation d;
        d.config = SettingsSnapshot::current();
        return d;
    }
    // What the task copies out of a recognition of `d`.
    static history_save::HistoryData data(const dictation_value::Dictation& d, std::string language = "en",
                                   Json segments = Json::array({{{"text", "hi"}, {"start", 0.0}, {"end", 1.0}}})) {
        // The model id is settled here, from the dictation's own service and settings, and travels
        // with the data. The save is handed the finished id and no model backend to ask.
        return {std::move(language), std::move(segments),
                history_save::recognising_model_id(brimvale::testing::neutral_model_backend(), d.service(), d.config)};
    }
};

TEST_F(HistoryHandoverTest, NothingIsStoredOrAnnouncedWithoutADeliveredTextHistoryAndData) {
    LogCapture logs;
    // The order matters. This snapshot is taken while history is on, the next one while it is off,
    // and then the setting is turned on again. The "history disabled" case can therefore be
    // skipped only on account of the dictation's own settings, not the current ones.
    const dictation_value::Dictation enabled = dictation("whisper-cpp");
    set({{"history_enabled", false}});
    const dictation_value::Dictation disabled = dictation("whisper-cpp");
    set({{"history_enabled", true}});
    struct Case {
        std::string name;
        DeliveryOutcome outcome;
        // A reference, so the dictations must outlive the table. Both are locals declared above
        // it.
        const dictation_value::Dictation& dictation;
        std::optional<history_save::HistoryData> history;
    };
    // Each case breaks one condition and meets the others: the first three have an outcome other
    // than Delivered, the fourth has history off in its snapshot, the fifth has no data. A failing
    // case thus points at the condition that was missed.
    const std::vector<Case> cases = {
        {"voice command", DeliveryOutcome{DeliveryKind::Consumed}, enabled, data(enabled)},
        {"silence", DeliveryOutcome{DeliveryKind::Silence}, enabled, data(enabled)},
        {"failed", DeliveryOutcome{DeliveryKind::Failed}, enabled, data(enabled)},
        {"history disabled", delivered("x"), disabled, data(disabled)},
        {"no history data", delivered("x"), enabled, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(history_save::save_history_entry({services_.history_db, services_.events}, c.dictation, c.history,
                                                   std::string("/tmp/a.wav"), c.outcome, 1.0f),
                  history_save::SaveResult::Skipped);
    }
    // Checked once after the loop, because rows and events would pile up over the cases and one
    // left by any of them would still show.
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(events("bv:history_entry_added").empty());
    EXPECT_TRUE(events("bv:history_save_failed").empty());
    // A skip is an ordinary outcome, so it must not even leave a log line.
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(HistoryHandoverTest, StoredRowCarriesTheDictation) {
    set({{"model_size", "small"}});
    // Taken after model_size is set, since the snapshot is where the expected model id "small"
    // comes from.
    const dictation_value::Dictation d = dictation("openai");
    DeliveryOutcome o = delivered("Improved text");
    o.raw_text = "raw text";
    o.llm_mode = "improve";
    o.llm_provider = "ollama";
    o.llm_model = "m1";
    EXPECT_EQ(history_save::save_history_entry({services_.history_db, services_.events}, d, data(d),
                                               std::string("/rec/a.wav"), o, 2.5f),
              history_save::SaveResult::Stored);
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "Improved text");
    EXPECT_EQ(rows[0].language, "en");
    // 2.5 has an exact binary form, so widening the float to a double loses nothing. A value such
    // as 2.3f would not compare equal to 2.3 here.
    EXPECT_DOUBLE_EQ(rows[0].duration_secs, 2.5);
    EXPECT_EQ(rows[0].model_id, "small");  // a cloud service names the selected model
    EXPECT_EQ(rows[0].service, "openai");
    EXPECT_EQ(rows[0].audio_path, "/rec/a.wav");
    // The segments are stored as JSON text. nlohmann::json sorts object keys by default, so "end"
    // comes first although data() writes "text" first.
    EXPECT_EQ(rows[0].segments, R"([{"end":1.0,"start":0.0,"text":"hi"}])");
    EXPECT_EQ(rows[0].raw_text, "raw text");
    EXPECT_EQ(rows[0].llm_mode, "improve");
    ASSERT_EQ(events("bv:history_entry_added").size(), 1u);
    // The whole payload is compared, so the event may carry nothing but the id of the stored row.
    // A further key would fail this.
    EXPECT_EQ(events("bv:history_entry_added")[0].payload, (Json{{"id", rows[0].id}}));
}

TEST_F(HistoryHandoverTest, OptionalColumnsStayAbsent) {
    // No Parakeet model loaded: model_size stands in; no segments: absent, not "[]";
    // history_save_audio false: no path.
    set({{"model_size", "parakeet-small"}, {"history_save_audio", false}});
    const dictation_value::Dictation d = dictation("parakeet");
    (void)history_save::save_history_entry({services_.history_db, services_.events}, d, data(d, "ru", Json::array()),
                                           std::string("/rec/b.wav"), delivered("t"), 1.0f);
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model_id, "parakeet-small");
    // The empty array passed to data() becomes an absent column, so a reader need not tell "[]"
    // from no segments.
    EXPECT_EQ(rows[0].segments, std::nullopt);
    // A path was handed in, so its absence is the effect of history_save_audio in the dictation's
    // snapshot.
    EXPECT_EQ(rows[0].audio_path, std::nullopt);
    EXPECT_EQ(rows[0].raw_text, std::nullopt);
    EXPECT_EQ(rows[0].llm_mode, std::nullopt);
}

TEST_F(HistoryHandoverTest, ClosedDatabaseIsReportedNotFatal) {
    (void)history::take_history_db();
    // By now the process's database has been taken out of its holder, so the save below has
    // nothing to write to. The dictation itself is an ordinary one with history on.
    const dictation_value::Dictation d = dictation("whisper-cpp");
    // Failed is kept apart from Skipped: a row was wanted and could not be written, which is
    // announced by an event, whereas a skip stays silent. The error comes back as a value and does
    // not throw.
    EXPECT_EQ(history_save::save_history_entry({services_.history_db, services_.events}, d, data(d), std::nullopt,
                                               delivered("t"), 1.0f),
              history_save::SaveResult::Failed);
    ASSERT_EQ(events("bv:history_save_failed").size(), 1u);
    EXPECT_EQ(events("bv:history_save_failed")[0].payload, (Json{{"error", "History DB not initialized"}}));
}

// ---- Transcription task ----

// A pending save that has already written `path`.
history_save::PendingSave saved_as(const fs::path& path) {
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // future can be ready. Four bytes are enough, as the tests ask only whether the file exists.
    std::ofstream(path) << "RIFF";
    std::promise<std::optional<fs::path>> p;
    // The value is set before the future is handed out, so a task waiting for the save goes on at
    // once. The shared state outlives the local promise.
    p.set_value(path);
    return p.get_future().share();
}

class TranscriptionTaskTest : public PipelineFixture {
protected:
    // The base setup goes first, so that the recognisers assigned here have the last word over
    // whatever it puts into services_.
    void SetUp() override {
        PipelineFixture::SetUp();
        wav_ = scratch_ / "rec.wav";
        services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
        services_.recognisers.transcribe_with_service = [this](service::Service, audio::SharedAudio, const SettingsSnapshot&) {
            // The hook runs before the result is returned, so a cancel, a new recording or a model
            // switch in it falls inside the recognition. An exception thrown by it leaves as if
            // the engine had thrown it. Both members are read at call time, so a test may change
            // them between runs.
            if (during_recognition_) during_recognition_();
            return next_result_;
        };
    }

    // Enters Processing as a stop does and runs the task for it.
    void run_task() { run_task(services_); }
    // The services are a parameter so that a test can run the task on a set of its own. The
    // recorder is the process's in either case.
    void run_task(dictation::Services& services) {
        // Must come before the generation is read below, which has to be that of the Processing
        // session this run belongs to.
        audio::place_processing(audio::recorder());
        // Retry audio is in place before each run, so a test can tell a run that drops it from one
        // that keeps it.
        keep_retry_audio();
        dictation::TranscriptionTaskStart start;
        // 16000 samples for the duration of 1.0 below, which makes 16000 samples a second.
        start.audio = std::make_shared<const std::vector<float>>(16000, 0.1f);
        start.saved_path = saved_as(wav_);
        start.duration_secs = 1.0f;
        // A dictation whose profile override counts how often it ended.
        auto dictation = std::make_shared<dictation_value::Dictation>();
        // Built anew for each run from the settings of that moment, so a set() before run_task()
        // takes effect in the dictation.
        dictation->config = dictation_settings("whisper-cpp");
        dictation->generation = audio::recorder().processing_generation();
        dictation->target_hwnd = 11;
        // A shared_ptr made from nullptr with a deleter still owns something: the deleter runs
        // when the last owner lets go, although the pointer is null. So restores_ goes up once for
        // each dictation, when nothing holds it any more.
        dictation->profile_override = std::shared_ptr<void>(nullptr, [this](void*) { ++restores_; });
        start.dictation = std::move(dictation);
        run_transcription_task(services, std::move(start));
    }

    // Written again by saved_as() on each run, so a test that loops can check its deletion every
    // time.
    fs::path wav_;
    AppResult<recognition_result::TranscriptionResult> next_result_ = whisper_result("hello world");
    // Empty means that nothing happens during the recognition. A hook that captures locals of a
    // test must not be called after they are gone.
    std::function<void()> during_recognition_;
    int restores_ = 0;
};

TEST_F(TranscriptionTaskTest, DeliveredDictationIsStoredWithItsRecordingAndReturnsToIdle) {
    run_task();
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
    // ElementsAre fixes the order too: the text is announced first, the history entry after it,
    // and no other event is recorded.
    EXPECT_THAT(event_names(), ::testing::ElementsAre("bv:transcription_completed", "bv:history_entry_added"));
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The recogniser's "hello world" comes back capitalised, so the row holds the processed text
    // and not the raw one.
    EXPECT_EQ(rows[0].text, "Hello world");
    EXPECT_EQ(rows[0].audio_path, wav_.string());
    // The file stays because the stored row refers to it. Runs that deliver nothing delete it.
    EXPECT_TRUE(fs::exists(wav_));
    EXPECT_FALSE(audio::recorder().retry_audio().has_value());
    EXPECT_EQ(restores_, 1);
}

// What a recogniser (a remote server above all) or a replacement rule writes
// reaches the event, the history and the insertion kept to printable text.
TEST_F(TranscriptionTaskTest, ControlBytesFromTheRecogniserOrARuleReachNoExit) {
    // Built by count, because a NUL inside a literal would end the conversion from a C string and
    // cut off the rest of the text.
    const std::string nul(1, '\0');
    // Control characters and direction marks vanish, but the printable rest of an escape sequence
    // stays: ESC "[2J" leaves "[2J". In the last case 0xC3 opens a two-byte UTF-8 sequence and a
    // space follows, so that byte alone becomes U+FFFD, written EF BF BD, and the space survives.
    const struct {
        const char* what;
        std::string recognised;
        std::string rules;
        std::string expected;
    } cases[] = {
        {"terminal escapes, BEL, NUL and an override", "hello \x1b[2J\x1b]0;owned\x07" + nul + "\u202eworld", "",
         "Hello [2J]0;ownedworld"},
        // Line breaks become spaces in the word steps; a CR never joins two words.
        {"CR LF and a lone CR part words", "one\r\ntwo\rthree\tfour", "", "One two three four"},
        {"a replacement rule's output", "hello world", "world => \x1b]0;x\x07there\u2066", "Hello ]0;xthere"},
        {"a stray byte", "caf\xc3 ok", "", "Caf\xef\xbf\xbd ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The events start from none in each case, which is why exactly one is expected below.
        // Rows and insertions are not cleared, so those checks look at the last one.
        recorded_.clear();
        set({{"text_replacements", c.rules}});
        next_result_ = whisper_result(c.recognised);
        run_task();
        const auto completed = events("bv:transcription_completed");
        ASSERT_EQ(completed.size(), 1u);
        EXPECT_EQ(completed[0].payload["text"], c.expected);
        for (const auto& segment : completed[0].payload["segments"]) {
            // The segments travel beside the full text in the same event, so they need the
            // filtering as well.
            EXPECT_EQ(segment["text"].get<std::string>().find_first_of("\x1b\x07\r"), std::string::npos);
        }
        const auto rows = stored_rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().text, c.expected);
        // Insertion runs detached: wait for this case's request.
        brimvale::test::await_dictation_work(services_);
        // c refers into the array, so the pointer difference is its index. Insertions add up over
        // the cases: the third case has index 2 and expects 3.
        ASSERT_EQ(insertions().size(), static_cast<std::size_t>(&c - cases + 1));
        EXPECT_EQ(insertions().back().text, c.expected);
    }
}

// Loads another model while the gate asks it, as a user's model switch during
// delivery would; matches nothing.
class ModelSwitchingMatcher final : public voice_commands::VoiceCommandMatcher {
public:
    // The backend is borrowed, not owned, and must outlive the matcher.
    explicit ModelSwitchingMatcher(brimvale::testing::SlotModelBackend& models) : models_(models) {}
    // Asked after the recognition and before the history row is written. The empty match lets the
    // text go on to be delivered, without which there would be no row to look at.
    voice_commands::VoiceCommandMatch match(std::string_view, std::string_view, const SettingsSnapshot&) override {
        models_.put_in_slot(inference::EngineKind::Whisper, "large-v3");
        return {};
    }
    void write_audit(const voice_commands::audit_log::VoiceAuditEvent&) override {}

private:
    brimvale::testing::SlotModelBackend& models_;
};

TEST_F(TranscriptionTaskTest, EntryNamesTheModelThatRecognisedTheDictation) {
    // Recognition happens with "base" in the slot, and the matcher then puts "large-v3" there. The
    // row can say "base" only if the id is taken before delivery starts.
    during_recognition_ = [this] { models_.put_in_slot(inference::EngineKind::Whisper, "base"); };
    set({{"voice_commands_enabled", true}});
    // The gate consults the matcher only because voice commands were enabled just above. Without
    // that the model would not change and the test would prove nothing.
    services_.delivery.voice_commands = std::make_shared<ModelSwitchingMatcher>(models_);
    run_task();
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model_id, "base") << "not the model loaded during delivery";
}

TEST_F(TranscriptionTaskTest, EntryGoesToTheHistoryDatabaseOfTheServices) {
    // Declared before the services that are given it, so it is destroyed after them.
    history::HistoryDb own;
    auto opened = history::Connection::open(scratch_ / "own.db");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(history::apply_connection_settings(*opened));
    ASSERT_TRUE(history::open_history_db(*opened));
    // The connection is moved in only once it is open, configured and prepared, so the holder
    // never has a half-made database.
    own.install(std::move(*opened));
    brimvale::testing::PipelineValues values;
    dictation::Services services = brimvale::testing::neutral_pipeline_services(values, audio::recorder(), models_, own);
    // The recognisers and the insertion come from the fixture, so next_result_ and the hook still
    // apply. The history database is what differs.
    services.recognisers = services_.recognisers;
    services.delivery.insertion = services_.delivery.insertion;
    run_task(services);
    ASSERT_EQ(stored_rows(own).size(), 1u);
    EXPECT_EQ(stored_rows(own)[0].text, "Hello world");
    EXPECT_TRUE(stored_rows().empty()) << "nothing reaches the process's database";
}

TEST_F(TranscriptionTaskTest, ResetDuringRecognitionDiscardsTheResultSilently) {
    LogCapture logs;
    // Cancels from inside the recogniser, so the task finds its session gone when the result
    // arrives. A failing ASSERT leaves just the lambda, but still fails the test.
    during_recognition_ = [] { ASSERT_TRUE(audio::cancel_processing(audio::recorder())); };  // a cancel
    run_task();
    const auto g = audio::recorder().processing_generation();
    EXPECT_EQ(logs.count(log::Level::Info,
                         fmt::format("Transcription result discarded — Processing session {} was reset/cancelled while "
                                     "inference ran",
                                     g)),
              1u);
    EXPECT_TRUE(event_names().empty());
    EXPECT_TRUE(stored_rows().empty());
    // No row will ever refer to this recording, so a discarded run has to remove it itself.
    EXPECT_FALSE(fs::exists(wav_));
    EXPECT_FALSE(audio::recorder().retry_audio().has_value());
    EXPECT_EQ(services_.last_transcript.get(), std::nullopt);
    EXPECT_EQ(restores_, 1) << "a reset run still ends its dictation when it lets go of it";
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
}

// A reset run's recognition goes on after the state is back to Idle: each
// processing task stays counted on its recorder until it has thrown its
// result away, so that a teardown waiting on the count outlasts it.
TEST_F(TranscriptionTaskTest, ResetTaskStaysCountedUntilItsRecognitionEnds) {
    struct Case {
        std::string name;
        std::function<void()> start;
        std::string discarded;
    };
    // Only the first case puts the recorder into Processing by hand. The retry and the
    // re-transcription enter it themselves, starting from the Idle the previous case left behind,
    // and the retry also needs kept audio to start from.
    const std::vector<Case> cases = {
        {"the transcription task",
         [this] {
             audio::place_processing(audio::recorder());
             dictation::TranscriptionTaskStart start;
             start.audio = std::make_shared<const std::vector<float>>(16000, 0.1f);
             start.duration_secs = 1.0f;
             start.dictation = std::make_shared<const dictation_value::Dictation>(dictation_value::Dictation{
                 .config = dictation_settings("whisper-cpp"), .generation = audio::recorder().processing_generation()});
             spawn_transcription_task(services_, std::move(start));
         },
         "Transcription result discarded"},
        {"the retry task",
         [this] {
             keep_retry_audio();
             ASSERT_TRUE(dictation::retry_transcription(services_));
         },
         "Retry transcription result discarded"},
        {"the re-transcription task",
         [this] {
             ASSERT_TRUE(dictation::start_retranscription(
                 dictation::retranscriber(services_), {std::make_shared<const std::vector<float>>(16000, 0.1f), service::Service::WhisperCpp, 1.0f}));
         },
         "Re-transcription result discarded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // Both promises are new in each round, since a promise can be fulfilled only once.
        std::promise<void> reached;
        std::promise<void> release;
        // A handshake: the recogniser reports that it has been reached, then blocks until
        // released. `reached` is held by reference, so the round must not end while the task may
        // still touch it; the wait further down is there for that.
        during_recognition_ = [&reached, released = release.get_future().share()] {
            reached.set_value();
            released.wait();
        };
        c.start();
        // This and the next results are only noted, and checked after the release. An ASSERT here
        // would leave the test while the task still uses its locals.
        const bool recognising = reached.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        const bool reset = audio::cancel_processing(audio::recorder());  // a cancel
        // Read between the cancel and the release, the one span in which the state is Idle and the
        // recognition is certainly still running.
        const auto while_recognising = audio::recorder().tasks_in_flight().running();
        release.set_value();
        // Returns the names of the tasks still running at the deadline, so an empty list means
        // that all have ended. The log can be counted after that, because the discarding is done
        // by then.
        const auto after = audio::recorder().tasks_in_flight().wait_until_idle(std::chrono::steady_clock::now() +
                                                                             std::chrono::seconds(60));
        ASSERT_TRUE(recognising);
        EXPECT_TRUE(reset);
        EXPECT_THAT(while_recognising, ::testing::Contains(c.name)) << "Idle, but its recognition still runs";
        EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
        EXPECT_EQ(logs.containing(c.discarded).size(), 1u);
        EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
    }
    // The last hook refers to a `reached` that went with its round, so it must not stay behind to
    // be called.
    during_recognition_ = nullptr;
}

TEST_F(TranscriptionTaskTest, ResetRunDoesNotTouchANewerRecording) {
    // The cancel ends this run's session and a new recording takes over the recorder. Returning to
    // Idle when the old run finishes would cut that recording off.
    during_recognition_ = [] {
        ASSERT_TRUE(audio::cancel_processing(audio::recorder()));
        audio::place_state(audio::recorder(), audio::AudioState::recording({}));
    };
    run_task();
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Recording);
}

TEST_F(TranscriptionTaskTest, RecordingStartedDuringProcessingKeepsTheState) {
    // Unlike the test above there is no cancel, so the result still counts and is delivered. The
    // return to Idle applies to Processing alone and leaves Recording as it is.
    during_recognition_ = [] { audio::place_state(audio::recorder(), audio::AudioState::recording({})); };
    run_task();
    EXPECT_EQ(events("bv:transcription_completed").size(), 1u);
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Recording);
}

TEST_F(TranscriptionTaskTest, UndeliveredOutcomesDeleteTheRecording) {
    struct Case {
        std::string name;
        AppResult<recognition_result::TranscriptionResult> result;
        bool retry_kept;
    };
    // Silence leaves nothing worth recognising again, so the retry audio goes. After a failure it
    // stays, since the user can try again once a model is loaded. The WAV file is deleted in both
    // cases.
    const std::vector<Case> cases = {
        {"silence", whisper_result("thank you", 0.95), false},
        {"failure", tl::unexpected(AppError::transcription("No model loaded")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_result_ = c.result;
        run_task();
        EXPECT_FALSE(fs::exists(wav_));
        EXPECT_TRUE(stored_rows().empty());
        EXPECT_EQ(audio::recorder().retry_audio().has_value(), c.retry_kept);
        EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
    }
}

TEST_F(TranscriptionTaskTest, HistoryDisabledKeepsNoRowButDelivers) {
    set({{"history_enabled", false}});
    run_task();
    EXPECT_EQ(events("bv:transcription_completed").size(), 1u);
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(fs::exists(wav_));  // the recording itself is left to the retention
}

TEST_F(TranscriptionTaskTest, ExceptionInsideTheTaskReturnsProcessingToIdle) {
    during_recognition_ = [] { throw std::runtime_error("engine blew up"); };
    audio::place_processing(audio::recorder());
    dictation::TranscriptionTaskStart start;
    start.audio = std::make_shared<const std::vector<float>>(160, 0.0f);
    start.dictation = std::make_shared<const dictation_value::Dictation>(dictation_value::Dictation{
        .config = dictation_settings("whisper-cpp"), .generation = audio::recorder().processing_generation()});
    // The exception reaches the caller, and Processing must end on that way out as well; otherwise
    // the recorder would stay in Processing with no task left to finish it.
    EXPECT_THROW(run_transcription_task(services_, std::move(start)), std::runtime_error);
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
}

TEST_F(TranscriptionTaskTest, HangingReloadIsAbandonedAfterItsBound) {
    LogCapture logs;
    std::promise<void> release;
    // A shared future, captured by value: the abandoned reload outlives the call below and needs
    // its own hold on the state it waits for.
    auto released = release.get_future().share();
    services_.recognisers.reload_service_model = [released](service::Service, const SettingsSnapshot&) { released.wait(); };
    services_.recognisers.transcribe_with_service = [](service::Service, audio::SharedAudio, const SettingsSnapshot&) { return whisper_result("ok"); };

    // The bound is cut to one second to keep the test short. The reload cannot end before it, as
    // nothing releases it until the last line.
    auto result = reload_and_transcribe(services_.recognition(), service::Service::WhisperCpp, std::make_shared<const std::vector<float>>(),
                                        SettingsSnapshot::current(), std::chrono::seconds(1));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "ok");
    EXPECT_EQ(logs.count(log::Level::Error,
                         "auto-reload for 'whisper-cpp' exceeded 1s — engine state may be wedged; proceeding to inference"),
              1u);
    // Lets the abandoned reload end, and must come after the checks, or it could finish within the
    // bound. If an ASSERT returns earlier, the destroyed promise makes the future ready and frees
    // it too.
    release.set_value();
}

TEST_F(TranscriptionTaskTest, FailingReloadStillRecognises) {
    LogCapture logs;
    services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) { throw std::runtime_error("loader crashed"); };
    services_.recognisers.transcribe_with_service = [](service::Service, audio::SharedAudio, const SettingsSnapshot&) { return whisper_result("ok"); };
    // Starting from zero, any value above it at the end must come from this recognition.
    ASSERT_EQ(services_.recorder.last_engine_activity(), 0u);
    ASSERT_TRUE(reload_and_transcribe(services_.recognition(), service::Service::GigaAM, std::make_shared<const std::vector<float>>(), SettingsSnapshot::current()));
    EXPECT_EQ(logs.count(log::Level::Error,
                         "auto-reload task for 'gigaam' panicked: loader crashed; proceeding to inference"),
              1u);
    // The recognition counts as engine activity of the services' recorder,
    // from which the idle watcher counts.
    EXPECT_GT(services_.recorder.last_engine_activity(), 0u);
}

// The local dispatch sends Parakeet and GigaAM to the recognisers of the
// services; an engine whose recogniser is empty is not part of the build. A
// recognition is counted on the counters of the backend handed in while it
// runs, so an unload on that backend defers.
TEST_F(TranscriptionTaskTest, LocalDispatchUsesTheRecognisersOfItsServices) {
    engine::residency::ModelBackend models;
    engine::residency::InferenceCounters& inference = models.inference();
    // Optional, so that a recogniser that was never called (no value) differs from one that ran
    // uncounted (0).
    std::optional<std::uint32_t> counted_while_running;
    LocalRecognisers s;
    // Only this recogniser is filled in. GigaAM's stays empty, which is what makes the dispatch
    // answer that it is not part of the build.
    s.parakeet = [&](std::shared_ptr<const std::vector<float>>,
                     const SettingsSnapshot&) -> AppResult<recognition_result::TranscriptionResult> {
        counted_while_running = inference.in_progress(engine::inference::EngineKind::Parakeet);
        return whisper_result("from parakeet");
    };
    const auto samples = std::make_shared<const std::vector<float>>(1600, 0.0f);
    const struct {
        const char* service;
        std::string answer;  // the text, or the error's display text
    } cases[] = {
        {"parakeet", "from parakeet"},
        {"gigaam", "Transcription error: gigaam recogniser is not part of this build"},
        {"openai", "Transcription error: openai recogniser is not part of this build"},
    };
    // "openai" is a cloud service and has no local recogniser at all, so it gets the same answer
    // as an empty one, and not Whisper as an unknown name would.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        const auto result = transcribe_locally(s, models, service::parse(c.service), samples, SettingsSnapshot::current());
        EXPECT_EQ(result ? result->text : result.error().display(), c.answer);
    }
    EXPECT_EQ(counted_while_running, 1u);
    EXPECT_EQ(inference.in_progress(engine::inference::EngineKind::Parakeet), 0u) << "the count ends with the recognition";
}

TEST_F(TranscriptionTaskTest, RetryDeliversUnderItsOwnLabelWithoutARecording) {
    LogCapture logs;
    audio::place_processing(audio::recorder());
    Dictation retried = dictation_starting_now(4);
    // The dictation was made apart from the recorder, so it is given the running session's
    // generation here. Without a match the result would count as that of a reset run.
    retried.generation = audio::recorder().processing_generation();
    // No saved path is given, as a retry works on kept samples and writes no new file. That is why
    // the row below has no audio path although history is on.
    run_transcription_task(services_, {.audio = std::make_shared<const std::vector<float>>(16000, 0.1f),
                                       .duration_secs = 1.0f,
                                       .dictation = std::make_shared<const Dictation>(std::move(retried)),
                                       .retry = true});
    // The count is that of the processed text: "Hello world" is 5 + 1 + 5 = 11 characters.
    EXPECT_EQ(logs.count(log::Level::Info, "Retry transcription complete: 11 chars"), 1u);
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].audio_path, std::nullopt);
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
}

}  // namespace
}  // namespace brimvale::engine::transcription::test
