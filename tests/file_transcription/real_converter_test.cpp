// The real process runner and the real converter program: a missing program,
// exit codes and the captured error stream with a shell script, and one
// compressed file made at test time converted and transcribed end to end.

#include "file_fixture.hpp"

#include <gmock/gmock.h>

namespace brimvale::engine::file_transcription::test {
namespace {

TEST(SpawnedConverter, MissingProgramCannotBeStarted) {
    SpawnedConverter runner;
    auto ran = runner.run("brimvale-no-such-converter", {"-i", "x"});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, ConverterFailure::StartFailed);
    EXPECT_EQ(ran.error().system_error, "No such file or directory");
}

TEST(SpawnedConverter, ReportsExitCodeAndOnlyTheErrorStream) {
    SpawnedConverter runner;
    auto ran = runner.run("sh", {"-c", "echo to-stdout; printf 'to-stderr %s' \"$1\" >&2; exit 3", "sh", "-x.mp3"});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_EQ(ran->stderr_bytes, "to-stderr -x.mp3");

    // A long error stream is drained (the child never blocks) and kept short.
    auto loud = runner.run("sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' e >&2"});
    ASSERT_TRUE(loud);
    EXPECT_EQ(loud->exit_code, 0);
    EXPECT_EQ(loud->stderr_bytes, std::string(kConverterStderrKeepBytes, 'e'));

    auto killed = runner.run("sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed);
    EXPECT_NE(killed->exit_code, 0);
}

class RealFfmpegTest : public FileFixture {
protected:
    // Hands every run to the real runner, keeping the arguments.
    class RecordingRunner final : public AudioConverter {
    public:
        tl::expected<ConverterExit, ConverterError> run(const std::string& program,
                                                        const std::vector<std::string>& args) override {
            last_args = args;
            return real.run(program, args);
        }
        SpawnedConverter real;
        std::vector<std::string> last_args;
    };
};

TEST_F(RealFfmpegTest, OggMadeAtTestTimeIsConvertedAndTranscribed) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    // One second of a 440 Hz tone at 44.1 kHz, Vorbis in Ogg.
    const fs::path ogg = dir_ / "tone.ogg";
    SpawnedConverter maker;
    auto made = maker.run("ffmpeg", {"-hide_banner", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "libvorbis", "-y",
                                     ogg.string()});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->exit_code, 0) << made->stderr_bytes;

    auto runner = std::make_shared<RecordingRunner>();
    services_.file_transcription.converter = runner;

    auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", ogg.string()}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["text"], "recognised text");
    // One second at 16 kHz, give or take the codec's padding.
    EXPECT_NEAR(static_cast<double>(recognised_samples().size()), 16000.0, 1600.0);
    ASSERT_FALSE(runner->last_args.empty());
    EXPECT_FALSE(fs::exists(runner->last_args.back())) << "the temporary WAV is deleted";

    // A file the program cannot read: its own error text comes back.
    const fs::path broken = file("broken.mp3", std::vector<std::uint8_t>(256, 0x42));
    auto failed = transcribe_file(dictation::file_transcriber(services_), Json{{"path", broken.string()}});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().display(), ::testing::StartsWith("Engine error: ffmpeg exited with error: "));
    EXPECT_GT(failed.error().display().size(), std::string("Engine error: ffmpeg exited with error: ").size());
    EXPECT_FALSE(fs::exists(runner->last_args.back()));
}

}  // namespace
}  // namespace brimvale::engine::file_transcription::test
