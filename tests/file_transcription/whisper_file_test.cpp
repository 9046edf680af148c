// A spoken WAV file transcribed end to end with the real recognition path and
// the tiny Whisper model, through the installed engine command.

#include "file_fixture.hpp"

#include "engine/whisper/whisper_backend.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "support/router_fakes.hpp"

#include <gmock/gmock.h>

#include <future>

namespace brimvale::engine::file_transcription::test {
namespace {

constexpr const char* kModelPath = BRIMVALE_TINY_WHISPER_MODEL;
constexpr const char* kModelText = BRIMVALE_TINY_WHISPER_TEXT;
constexpr const char* kSpeechPath = BRIMVALE_SPEECH_WAV;

// The backend the tiny model is loaded on, built before the fixture whose
// services recognise with it.
struct TinyModelBackend {
    whisper::WhisperModelBackend tiny_models_;
};

class WhisperFileTest : private TinyModelBackend, public FileFixture {
protected:
    WhisperFileTest() : FileFixture(tiny_models_) {}

    void SetUp() override {
        FileFixture::SetUp();
        auto loaded = whisper::load_whisper_model(*tiny_models_.whisper_slot(), kModelPath, "tiny-fixture");
        ASSERT_TRUE(loaded) << loaded.error().display();
        // The real dispatch; the model is resident already, so no reload.
        services_.recognisers = transcription::local_recognisers(services_.model_backend);
        services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
    }
};

TEST_F(WhisperFileTest, SpeechWavIsTranscribedWithTheTinyModel) {
    register_file_transcription_commands(handlers_, dictation::file_transcriber(services_));
    std::promise<router::EngineResult> answer;
    router::route_engine_command(brimvale::testing::neutral_router_services(handlers_),
                                 router::EngineCommand::TranscribeFile,
                                 Json{{"path", kSpeechPath}},
                                 [&](router::EngineResult r) { answer.set_value(std::move(r)); });
    auto result = answer.get_future().get();
    ASSERT_TRUE(result) << result.error().display();

    // The tiny model's text, as the recogniser answers it (trimmed).
    const std::string expected = "Hello world.";
    ASSERT_EQ(std::string(kModelText), " " + expected);
    EXPECT_EQ((*result)["success"], true);
    EXPECT_EQ((*result)["text"], expected);
    EXPECT_EQ((*result)["file"], kSpeechPath);
    const auto completed = events("bv:transcription_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["text"], expected);
    EXPECT_EQ(completed[0]["duration_ms"], (*result)["duration_ms"]);
    EXPECT_TRUE(events("bv:transcription_error").empty());
}

}  // namespace
}  // namespace brimvale::engine::file_transcription::test
