// Re-transcription of a history entry's recording: recognised and delivered
// like a dictation, the entry left as it is, refused while the recorder is
// busy.
#include "data/data_paths.hpp"
#include "engine/history/history_reprocess.hpp"
#include "engine/dictation/retranscription_handover.hpp"
#include "pipeline_fixture.hpp"
#include "support/history_fakes.hpp"
#include "support/recorded_events.hpp"
#include "support/recorder_fakes.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <span>
#include <stdexcept>

namespace brimvale::engine::transcription::test {
namespace {

// A mono 16-bit PCM WAV at 16 kHz holding `samples` samples of a soft tone.
void write_wav(const fs::path& path, std::uint32_t samples) {
    // Writes the low `bytes` bytes of `value`, lowest first, the order RIFF uses, whatever the
    // host's byte order: 16000 (0x3E80) in four bytes comes out as 80 3E 00 00.
    auto put = [](std::ofstream& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    // Counts the bytes after this field: 4 for "WAVE", 24 for the fmt chunk with its header, 8 for
    // the data header, then two per sample. 48000 samples give 96036.
    put(out, 36 + samples * 2, 4);
    // The trailing space belongs to the four-character chunk id.
    out << "WAVEfmt ";
    put(out, 16, 4);
    put(out, 1, 2);          // integer PCM
    put(out, 1, 2);          // mono
    put(out, 16000, 4);      // rate
    put(out, 16000 * 2, 4);  // bytes per second
    put(out, 2, 2);          // block size
    put(out, 16, 2);         // bits
    out << "data";
    put(out, samples * 2, 4);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
        // A negative sample goes out as its two's-complement pattern: -1 becomes 0xFFFF, written
        // as FF FF.
        put(out, static_cast<std::uint16_t>(v), 2);
    }
}

// Adds a recordings folder and a recogniser that notes what it was asked for and answers with a
// fixed text. The recogniser writes to this object from the transcription task; the base TearDown
// waits for that task before the fields go.
class RetranscriptionTest : public PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        // Recordings are handed out from the recordings folder only.
        recordings_ = data_paths::recordings_dir();
        // Made after the base SetUp, which calls clear_data_root().
        fs::create_directories(recordings_);
        services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
        // Answers in lower case without a full stop; the tests expect "Said again", so the text
        // they see has passed through the clean-up and is not the raw result.
        services_.recognisers.transcribe_with_service = [this](service::Service service, audio::SharedAudio audio, const SettingsSnapshot&) {
            std::lock_guard hold(seen_lock_);
            seen_service_ = service;
            seen_samples_ = audio->size();
            return whisper_result("said again");
        };
    }

    // Stores an entry with only a timestamp, a text and the given path; nullopt is bound as NULL,
    // an entry without a recording. The id is read under the same lock as the insert, so no other
    // insert can come between, and the lock ends with the call, before the code under test needs
    // the database.
    std::int64_t add_entry(const std::optional<std::string>& audio_path) {
        auto held = history::lock_history_db();
        auto st = held.connection()->prepare(
            "INSERT INTO transcriptions (timestamp, text, audio_path) VALUES ('2026-01-15T10:30:00.000+03:00', "
            "'first text', ?1)");
        EXPECT_TRUE(st && st->bind(1, audio_path) && st->run());
        return held.connection()->last_insert_rowid();
    }
    // Empty on success, so a call that unexpectedly succeeds fails the comparison with the
    // expected message.
    static std::string error_of(const AppResult<Json>& answer) {
        return answer ? std::string() : answer.error().display();
    }

    fs::path recordings_;
    // Guards the two fields below, shared by the recogniser's thread and the test's. Their first
    // values are ones no test expects, so a recogniser that was never called shows up.
    std::mutex seen_lock_;
    service::Service seen_service_ = service::Service::Unknown;
    std::size_t seen_samples_ = 0;
    brimvale::testing::LogCapture logs_;
};

TEST_F(RetranscriptionTest, RecordingIsDeliveredAgainAndTheHistoryStaysAsItWas) {
    set({{"service", "whisper-cpp"}});
    const fs::path wav = recordings_ / "rec.wav";
    // 48000 samples at 16 kHz last 3.0 s, the duration expected in the answer and in the log line.
    write_wav(wav, 48000);
    const auto id = add_entry(wav.string());

    const auto answer = history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", id}});
    ASSERT_TRUE(answer) << error_of(answer);
    EXPECT_EQ(*answer, (Json{{"duration_secs", 3.0}, {"status", "retranscribing"}}));
    // Checked without waiting: the start event is out before the call returns, while the result
    // arrives later from the task.
    ASSERT_EQ(events("bv:transcription_started").size(), 1u);
    EXPECT_EQ(events("bv:transcription_started")[0].payload, Json::object());

    ASSERT_TRUE(eventually([&] { return !events("bv:transcription_completed").empty(); }));
    // A dictation's task stores its entry before it leaves Processing, so only after Idle does a
    // missing second row prove anything.
    ASSERT_TRUE(eventually([] { return audio::recorder().state().kind == audio::AudioStateKind::Idle; }));
    EXPECT_EQ(events("bv:transcription_completed")[0].payload["text"], "Said again");
    {
        std::lock_guard hold(seen_lock_);
        EXPECT_EQ(seen_samples_, 48000u);
        EXPECT_EQ(seen_service_, service::Service::WhisperCpp);
    }
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "first text");
    EXPECT_TRUE(events("bv:history_entry_added").empty());
    // The id is 1 because each test opens a new database and this is its first insert.
    EXPECT_EQ(logs_.containing("Re-transcribing from history id=1: 3.0s audio").size(), 1u);
}

// The start and the delivery of a re-transcription send their events to
// the sink of the context they are handed, and nothing to the shell.
TEST_F(RetranscriptionTest, EventsGoToTheSinkOfTheContext) {
    brimvale::test::RecordedEvents sink;
    dictation::Retranscriber context = dictation::retranscriber(services_);
    delivery::DeliveryContext delivery = context.delivery;
    // The services' own collaborators with the sink put in twice, for the delivery and for the
    // retranscriber itself, as each sends events of its own.
    dictation::Retranscriber own{context.recorder, context.recognition,
                               {delivery.modules, delivery.platform, delivery.hotkeys, delivery.llm_cancel,
                                delivery.last_transcript, sink},
                               sink};

    ASSERT_TRUE(dictation::start_retranscription(own, {std::make_shared<const std::vector<float>>(16000, 0.1f),
                                                     service::Service::WhisperCpp, 1.0f}));
    ASSERT_TRUE(eventually([&] { return !sink.named("bv:transcription_completed").empty(); }));
    // The sink is a local of this test and is gone before TearDown waits for the task, so the test
    // waits here itself.
    ASSERT_TRUE(eventually([] { return audio::recorder().state().kind == audio::AudioStateKind::Idle; }));
    // Compares the whole list, so an extra event or a changed order fails too.
    EXPECT_EQ(sink.names(), (std::vector<std::string>{"bv:transcription_started", "bv:transcription_completed"}));
    EXPECT_EQ(sink.named("bv:transcription_completed")[0].payload["text"], "Said again");
    EXPECT_TRUE(event_names().empty()) << "nothing reaches the shell past the context's sink";
}

TEST_F(RetranscriptionTest, BusyRecorderRefusesAndKeepsItsState) {
    const fs::path wav = recordings_ / "rec.wav";
    write_wav(wav, 16000);
    const auto id = add_entry(wav.string());
    const auto recording = std::make_shared<const dictation_value::Dictation>(dictation_value::Dictation{.target_hwnd = 5});
    for (const auto& busy : {audio::AudioState::recording({}, recording), audio::AudioState::processing()}) {
        SCOPED_TRACE(audio::audio_state_name(busy.kind));
        // Each round starts from Idle, so Processing is not placed on top of the Recording left by
        // the round before.
        audio::place_state(audio::recorder(), audio::AudioState::idle());
        audio::place_state(audio::recorder(), busy);
        // The entry and its WAV are usable, which leaves the busy recorder as the only ground for
        // refusal.
        EXPECT_EQ(error_of(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", id}})),
                  "Engine error: Cannot re-transcribe while a recording or transcription is in progress");
        EXPECT_EQ(audio::recorder().state().kind, busy.kind);
        EXPECT_EQ(audio::recorder().state().dictation, busy.dictation);
    }
    EXPECT_TRUE(events("bv:transcription_started").empty());
}

TEST_F(RetranscriptionTest, UnusableRecordingsAreReportedBeforeAnythingStarts) {
    const auto without_audio = add_entry(std::nullopt);
    const fs::path gone = recordings_ / "gone.wav";
    const auto missing = add_entry(gone.string());
    const fs::path text_file = recordings_ / "notes.wav";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is read.
    std::ofstream(text_file) << "not audio";
    const auto not_wav = add_entry(text_file.string());

    // Entry 1 exists, but an id given as a string counts as missing.
    EXPECT_EQ(error_of(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", "1"}})), "Command error: Missing 'id' parameter");
    EXPECT_EQ(error_of(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", 99}})),
              "Engine error: Entry not found (id=99): Query returned no rows");
    EXPECT_EQ(error_of(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", without_audio}})),
              "Engine error: No audio file associated with this entry");
    EXPECT_EQ(error_of(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", missing}})),
              "Engine error: Audio file not found: " + gone.string());
    // rfind from position 0 matches only at the start, so the decoder's own detail after the
    // prefix is left open.
    EXPECT_EQ(error_of(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", not_wav}})).rfind("Engine error: Invalid WAV file: ", 0),
              0u);
    // Stands in for the WAV decoder: what it throws must come back as an error answer and not
    // escape the call.
    const auto throwing = [](std::span<const std::uint8_t>) -> tl::expected<std::vector<float>, std::string> {
        throw std::runtime_error("decoder crashed");
    };
    EXPECT_EQ(error_of(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", not_wav}}, throwing)),
              "Engine error: WAV decode task failed: decoder crashed");
    EXPECT_TRUE(events("bv:transcription_started").empty());
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
}

TEST_F(RetranscriptionTest, ResetDuringRecognitionDropsTheResult) {
    services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
    // Replaces the fixture's recogniser with one that cancels from inside recognition, after the
    // start has succeeded and before there is a result to deliver.
    services_.recognisers.transcribe_with_service = [](service::Service, audio::SharedAudio, const SettingsSnapshot&) {
        // The user resets the processing while recognition runs.
        (void)audio::cancel_processing(audio::recorder());
        return whisper_result("late");
    };
    const auto id = add_entry([&] {
        write_wav(recordings_ / "rec.wav", 16000);
        return (recordings_ / "rec.wav").string();
    }());
    ASSERT_TRUE(history::retranscribe_from_history(dictation::history_reprocessing(services_), {{"id", id}}));
    // A dropped result sends no completion event to wait for; the log line shows that the task has
    // reached its decision, which gives the check for no event its meaning.
    ASSERT_TRUE(eventually([&] { return !logs_.containing("Re-transcription result discarded").empty(); }));
    EXPECT_TRUE(events("bv:transcription_completed").empty());
    EXPECT_EQ(audio::recorder().state().kind, audio::AudioStateKind::Idle);
}

}  // namespace
}  // namespace brimvale::engine::transcription::test
