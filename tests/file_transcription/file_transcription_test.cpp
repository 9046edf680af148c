// transcribe_file with a fake converter and a fake recogniser: the decoding
// choice by extension, the converter's arguments and failures, the events
// and the answer, silence trimming, recognition failure, translation and its
// cancellation; and the two task-registry commands.

#include "file_fixture.hpp"

#include "commands/engine_command_checks.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "engine/audio/voice_activity.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/router_fakes.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

namespace brimvale::engine::file_transcription::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the argument list the tests expect, in the exact order the converter must receive it. A
// track adds a pair after "-vn", so track 1 gives "-map", "0:a:1"; without a track no "-map"
// appears. The output path has to stay last, because FakeConverter writes its WAV to the last
// argument.
std::vector<std::string> converter_args_for(const std::string& input, std::optional<std::int64_t> track,
                                            const std::string& output) {
    std::vector<std::string> args{"-i", input, "-vn"};
    if (track) {
        args.push_back("-map");
        args.push_back("0:a:" + std::to_string(*track));
    }
    for (const char* a : {"-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y"}) args.push_back(a);
    args.push_back(output);
    return args;
}

// Runs each path through file_extension and then classify_extension, as two separate expectations,
// so a failure shows which of the two steps went wrong.
TEST(FileExtension, ChoosesTheDecodingByLowerCasedExtension) {
    struct Case {
        const char* path;
        const char* extension;
        FileKind kind;
    };
    // The extension is what follows the last dot of the last path component, lower-cased and
    // without the dot: "x.tar.opus" gives "opus", while the dot in the directory "/a.b" does not
    // count. A leading dot, a trailing dot and bytes that are not valid UTF-8 all give an empty
    // extension, which classifies as Unsupported.
    const std::vector<Case> cases = {
        {"/a/talk.wav", "wav", FileKind::Wav},
        {"/a/SONG.MP3", "mp3", FileKind::Audio},
        {"/a/clip.webm", "webm", FileKind::Video},  // in both lists: video wins
        {"/a/film.MkV", "mkv", FileKind::Video},
        {"/a/x.tar.opus", "opus", FileKind::Audio},
        {"/a.b/noext", "", FileKind::Unsupported},
        {"/a/.bashrc", "", FileKind::Unsupported},
        {"/a/trailing.", "", FileKind::Unsupported},
        {"/a/notes.txt", "txt", FileKind::Unsupported},
        {"/a/bad.\xFF\xFE", "", FileKind::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_extension(c.path), c.extension);
        EXPECT_EQ(classify_extension(file_extension(c.path)), c.kind);
    }
}

class TranscribeFileTest : public FileFixture {};

// Follows one WAV through the whole command: no converter call, the samples handed to the
// recogniser, the fields of the answer, and the exact events in order.
TEST_F(TranscribeFileTest, WavIsReadDirectlyAndAnsweredWithEvents) {
    // 16000 samples at 16 kHz are one second of audio, already mono and at the rate the recogniser
    // is given, so the sample count must come through unchanged. The track index 3 is passed to
    // show that it has no effect on a WAV.
    const fs::path wav = file("talk.wav", mono16k(16000, 16384));
    auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", wav.string()}, {"audio_track_index", 3}});
    ASSERT_TRUE(answer) << answer.error().display();

    EXPECT_TRUE(converter_->calls.empty());
    // The fixture starts this field at Unknown, so the check also proves that the recogniser was
    // called.
    EXPECT_EQ(recognised_service_, service::Service::WhisperCpp);
    EXPECT_EQ(recognised_samples().size(), 16000u);
    EXPECT_EQ((*answer)["success"], true);
    EXPECT_EQ((*answer)["text"], "recognised text");
    EXPECT_EQ((*answer)["file"], wav.string());
    // Only the type and the sign are fixed here, as the figure may differ from run to run. The
    // completed event below must then carry the very same number.
    ASSERT_TRUE((*answer)["duration_ms"].is_number_integer());
    EXPECT_GE((*answer)["duration_ms"].get<std::int64_t>(), 0);

    // The list is compared whole, so an added, missing or reordered event fails the test.
    EXPECT_THAT(event_names(), ElementsAre("bv:transcription_started", "bv:transcription_progress",
                                           "bv:transcription_progress", "bv:transcription_completed"));
    EXPECT_EQ(events("bv:transcription_started")[0], (Json{{"file", wav.string()}}));
    // Whole objects are compared: the "Preparing" stage must come without a percent field.
    EXPECT_EQ(events("bv:transcription_progress"),
              (std::vector<Json>{{{"stage", "Loading file"}, {"percent", 10}}, {{"stage", "Preparing"}}}));
    const Json completed = events("bv:transcription_completed")[0];
    EXPECT_EQ(completed, (Json{{"text", "recognised text"},
                               {"file", wav.string()},
                               {"duration_ms", (*answer)["duration_ms"]}}));
}

// Separates two groups of failures. A bad parameter or a missing file ends the command before any
// event, while a file that exists but cannot be decoded fails after the started event and the
// first progress event.
TEST_F(TranscribeFileTest, FailuresBeforeRecognitionEmitOnlyWhatPrecededThem) {
    struct Case {
        const char* what;
        Json params;
        const char* error;
        std::vector<std::string> events;
    };
    // The upper-case extension shows that the message quotes the lower-cased form, ".txt".
    const fs::path txt = file("notes.TXT", {'h', 'i'});
    // The header is complete and valid but its data chunk has zero bytes, so this reaches the "No
    // audio data" check and not the header error.
    const fs::path empty = file("empty.wav", make_wav(kFormatPcm, 1, 16000, 16, {}));
    // 64 bytes are more than a plain 44-byte WAV header, so the file fails on its content and not
    // for being short.
    const fs::path junk = file("junk.wav", std::vector<std::uint8_t>(64, 'x'));
    const std::string missing = (dir_ / "missing.wav").string();
    const std::vector<std::string> started = {"bv:transcription_started", "bv:transcription_progress"};
    const std::vector<Case> cases = {
        {"no path", Json::object(), "Engine error: Missing 'path' parameter", {}},
        {"path not a string", Json{{"path", 5}}, "Engine error: Missing 'path' parameter", {}},
        {"missing file", Json{{"path", missing}}, nullptr, {}},
        {"text file", Json{{"path", txt.string()}}, "Engine error: Unsupported file format: .txt", started},
        {"empty data chunk", Json{{"path", empty.string()}}, "Engine error: No audio data in file", started},
        {"bad header", Json{{"path", junk.string()}}, "Engine error: Failed to read WAV file: ", started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder keeps events from earlier cases, so it is emptied to let the list below
        // hold this case alone.
        recorded_.clear();
        auto answer = transcribe_file(dictation::file_transcriber(services_), c.params);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), AppErrorKind::Engine);
        // A null error marks the missing file, whose message contains a path known only at run
        // time and is compared in full. The others are compared by their beginning, since the WAV
        // reader's own detail follows the fixed words.
        if (c.error == nullptr) {
            EXPECT_EQ(answer.error().display(), "Engine error: File not found: " + missing);
        } else {
            EXPECT_THAT(answer.error().display(), ::testing::StartsWith(c.error));
        }
        EXPECT_EQ(event_names(), c.events);
    }
    EXPECT_TRUE(converter_->calls.empty());
    EXPECT_TRUE(recognised_samples().empty());
}

// Checks that the file's type and size are tested before its content is read and before the first
// event. The order matters: opening a FIFO without a writer blocks, and /dev/zero never ends, so a
// read that came first would hang the test.
TEST_F(TranscribeFileTest, OnlyRegularFilesWithinTheLimitAreOpened) {
    const fs::path pipe_wav = dir_ / "pipe.wav";
    const fs::path pipe_mp3 = dir_ / "pipe.mp3";
    ASSERT_EQ(::mkfifo(pipe_wav.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(pipe_mp3.c_str(), 0600), 0);
    // The link has a harmless name but leads to a FIFO. The type check must follow it, yet the
    // message names the link and not its target.
    const fs::path link = dir_ / "link.wav";
    fs::create_symlink(pipe_wav, link);
    const fs::path folder = dir_ / "folder.wav";
    fs::create_directories(folder);
    const fs::path huge = dir_ / "huge.wav";
    // A single byte creates the file and resize_file then extends it to 1 MiB over the limit,
    // which the message shows as 201 MB against 200 MB. The content is no valid WAV, so the size
    // error also shows that the size is checked before the header is parsed.
    std::ofstream(huge).put('R');
    fs::resize_file(huge, kMaxTranscriptionAudioBytes + 1024 * 1024);  // sparse: no disk used
    const auto not_regular = [](const fs::path& p) { return "Command error: Not a regular file: '" + p.string() + "'"; };
    const std::pair<fs::path, std::string> cases[] = {
        {pipe_wav, not_regular(pipe_wav)},
        {pipe_mp3, not_regular(pipe_mp3)},
        {link, not_regular(link)},
        {folder, not_regular(folder)},
        {"/dev/zero", not_regular("/dev/zero")},
        {huge, "Engine error: audio file is too large (201 MB, limit 200 MB)"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path.string());
        recorded_.clear();
        auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", path.string()}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), error);
        // Each is the caller's file, which another file mends.
        EXPECT_EQ(error_code_name(answer.error().code()), "invalid_argument");
        // Unlike an unsupported extension, these refusals come before the started event.
        EXPECT_TRUE(event_names().empty());
    }
    EXPECT_TRUE(converter_->calls.empty());
}

// A WAV whose header announces `data_bytes` of samples, the file made that
// long without writing them (sparse: no disk used).
fs::path sparse_wav(const fs::path& path, std::uint32_t rate, std::uint16_t bits, std::uint32_t data_bytes) {
    // With no data, make_wav returns only the header: 12 bytes of RIFF and WAVE, 24 of format
    // chunk and 8 of data chunk header, 44 in all. The data size is therefore the last four bytes.
    std::vector<std::uint8_t> bytes = make_wav(kFormatPcm, 1, rate, bits, {});
    const std::size_t header = bytes.size();
    // The RIFF size and the data chunk's size announce the samples.
    for (int i = 0; i < 4; ++i) {
        // Both sizes are little-endian. The RIFF size at offset 4 leaves out the first 8 bytes, so
        // it is 36 plus data_bytes; the data size sits at offsets 40 to 43. The two must agree
        // with the length set below.
        bytes[4 + i] = static_cast<std::uint8_t>((header - 8 + data_bytes) >> (8 * i));
        bytes[header - 4 + i] = static_cast<std::uint8_t>(data_bytes >> (8 * i));
    }
    write_file(path, bytes);
    // write_file has closed its stream by now, so the header is on disk before the file grows. The
    // added part reads as zeros.
    fs::resize_file(path, header + data_bytes);
    return path;
}

// The limit applies to the samples after conversion to 16 kHz, which a small file can far exceed.
// Example: 199 MiB of 8-bit samples at 1000 Hz are 208,666,624 samples, or 208,667 seconds, which
// the message gives as 3478 minutes.
TEST_F(TranscribeFileTest, DecodedSamplesAreBoundedFromTheHeaderBeforeDecoding) {
    constexpr std::uint32_t kMiB = 1024 * 1024;
    struct Case {
        // Mono 8-bit audio has one byte per sample, so data_bytes is also the number of samples in
        // the file. At 16000 Hz it is the number after decoding too, which lets the last case pass
        // the limit by exactly one sample.
        std::uint32_t rate;
        std::uint16_t bits;
        std::uint32_t data_bytes;
        const char* error;
    };
    // Each file is within the 200 MB the file size may reach; the low rates
    // and small samples make it many times that once decoded.
    const Case cases[] = {
        {1000, 8, 199 * kMiB, "Engine error: audio file is too long to transcribe (3478 min at 16 kHz, limit 109 min)"},
        {8000, 8, 199 * kMiB, "Engine error: audio file is too long to transcribe (435 min at 16 kHz, limit 109 min)"},
        {16000, 8, 150 * kMiB, "Engine error: audio file is too long to transcribe (164 min at 16 kHz, limit 109 min)"},
        // One sample past the limit.
        {16000, 8, static_cast<std::uint32_t>(kMaxTranscriptionSamples) + 1,
         "Engine error: audio file is too long to transcribe (110 min at 16 kHz, limit 109 min)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The cases share one file name, so each removes its file at the end of the loop body.
        const fs::path wav = sparse_wav(dir_ / "low.wav", c.rate, c.bits, c.data_bytes);
        auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", wav.string()}});
        // error_text also accepts a success, so a file wrongly let through shows as "<success>"
        // here, before the ASSERT guards the access to error().
        EXPECT_EQ(error_text(answer), c.error);
        ASSERT_FALSE(answer);
        EXPECT_EQ(error_code_name(answer.error().code()), "invalid_argument");
        fs::remove(wav);
    }
    EXPECT_TRUE(recognised_samples().empty());
    // A short file at a low rate still decodes, to 16 times its samples.
    auto answer = transcribe_file(dictation::file_transcriber(services_),
                                  Json{{"path", file("short.wav", make_wav(kFormatPcm, 1, 1000, 8, std::vector<std::uint8_t>(1000, 200))).string()}});
    ASSERT_TRUE(answer) << error_text(answer);
    // 1000 samples at 1000 Hz become about 16000 at 16 kHz. The margin of 1000 either way leaves
    // room for what the resampler adds or drops at the ends.
    EXPECT_GE(recognised_samples().size(), 15'000u);
    EXPECT_LE(recognised_samples().size(), 17'000u);
}

// Checks the complete converter call for audio and video files, then that its output is what gets
// recognised and that the temporary file is gone afterwards.
TEST_F(TranscribeFileTest, ConverterArgumentsFollowTheKindOfFile) {
    struct Case {
        const char* name;
        // track_param is what the caller sends and track_passed is what must reach the converter.
        // They differ for the MP3, where 2 is sent and no "-map" may appear.
        std::optional<std::int64_t> track_param;
        std::optional<std::int64_t> track_passed;
        bool extracting_event;
    };
    const std::vector<Case> cases = {
        {"SONG.MP3", 2, std::nullopt, false},  // audio: the track index is ignored
        {"clip.webm", 1, 1, true},             // webm is a video: the index is honoured
        {"film.mkv", std::nullopt, std::nullopt, true},
        {"voice.ogg", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorded_.clear();
        converter_->calls.clear();
        // One byte of junk is enough for the input: the fake converter never reads it and writes
        // its own one-second WAV to the output path.
        const fs::path input = file(c.name, {'x'});
        Json params{{"path", input.string()}};
        if (c.track_param) params["audio_track_index"] = *c.track_param;

        auto answer = transcribe_file(dictation::file_transcriber(services_), params);
        ASSERT_TRUE(answer) << answer.error().display();
        ASSERT_EQ(converter_->calls.size(), 1u);
        const auto& call = converter_->calls[0];
        EXPECT_EQ(call.program, "ffmpeg");
        // The output name is random, so it is taken from the call itself. The comparison below
        // then checks the other arguments and their order, and the folder and name are checked on
        // their own.
        const fs::path output = call.args.back();
        EXPECT_EQ(call.args, converter_args_for(input.string(), c.track_passed, output.string()));
        EXPECT_EQ(output.parent_path(), fs::temp_directory_path());
        // The name must hold a version 4 UUID: the third group starts with 4 and the fourth with
        // 8, 9, a or b.
        EXPECT_THAT(output.filename().string(),
                    ::testing::MatchesRegex("brimvale_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                            "[0-9a-f]{12}\\.wav"));
        EXPECT_FALSE(fs::exists(output)) << "the temporary WAV is deleted after reading";
        EXPECT_EQ(recognised_samples().size(), 16000u);

        const auto progress = events("bv:transcription_progress");
        // This event belongs to video files only; an audio file goes through the same converter
        // without it.
        const Json extracting{{"stage", "Extracting audio track"}, {"percent", 15}};
        EXPECT_EQ(std::count(progress.begin(), progress.end(), extracting), c.extracting_event ? 1 : 0);
    }
}

// Covers a converter that could not be started or waited for, and one that ran and reported
// failure. FakeConverter writes its output file even in these cases, so the check for leftovers
// has a real file to find.
TEST_F(TranscribeFileTest, ConverterFailuresEndTheCommandAndLeaveNoTemporaryFile) {
    // The limit counts characters, not bytes. The first character takes three bytes, so 500
    // characters are 3 + 499 = 502 bytes, which is the substr length expected below. A cut at 500
    // bytes would fail the test.
    std::string long_stderr = "\xE2\x9C\x97 ";  // a three-byte character first
    while (long_stderr.size() < 700) long_stderr += "Invalid data found when processing input. ";
    // 0xFF can never occur in UTF-8; the message must carry U+FFFD, the bytes EF BF BD, in its
    // place.
    std::string invalid_utf8 = "bad \xFF byte";
    struct Case {
        const char* what;
        const char* name;
        std::optional<ConverterError> failure;
        ConverterExit exit;
        std::string error;
        bool extracting_event;
    };
    const std::vector<Case> cases = {
        {"not installed (video)", "film.avi",
         ConverterError{ConverterFailure::StartFailed, "No such file or directory"}, {},
         "Engine error: Failed to start ffmpeg (is it installed?): No such file or directory", true},
        {"waiting failed", "song.flac", ConverterError{ConverterFailure::WaitFailed, "Interrupted system call"}, {},
         "Engine error: ffmpeg failed: Interrupted system call", false},
        {"non-zero exit, error stream cut at 500 characters", "song.m4a", std::nullopt, {1, long_stderr},
         "Engine error: ffmpeg exited with error: " + long_stderr.substr(0, 502), false},
        {"invalid bytes replaced", "song.aac", std::nullopt, {1, invalid_utf8},
         "Engine error: ffmpeg exited with error: bad \xEF\xBF\xBD byte", false},
        {"killed by a signal", "song.wma", std::nullopt, {-1, ""}, "Engine error: ffmpeg exited with error: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorded_.clear();
        converter_->calls.clear();
        // Both are set each time, so nothing carries over from the previous case. When failure is
        // empty the fake returns exit, which holds the exit code and the error stream's text.
        converter_->failure = c.failure;
        converter_->exit = c.exit;
        auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", file(c.name, {'x'}).string()}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), c.error);
        ASSERT_EQ(converter_->calls.size(), 1u);
        EXPECT_FALSE(fs::exists(converter_->calls[0].args.back()));
        std::vector<std::string> expected = {"bv:transcription_started", "bv:transcription_progress"};
        // The extraction event is sent before the converter runs, so a video that fails still
        // shows it.
        if (c.extracting_event) expected.push_back("bv:transcription_progress");
        EXPECT_EQ(event_names(), expected);
    }
}

TEST_F(TranscribeFileTest, AFileNamedLikeAnOptionReachesTheConverterAsItsFullPath) {
    // The intake's path check hands the handler the canonical path.
    file("-x.mp3", {'x'});
    // The extra "." component makes this path differ from the canonical one, so the check below
    // can only pass if the path was rewritten.
    Json params{{"path", (dir_ / "." / "-x.mp3").string()}};
    // The check replaces the path inside params, and the handler is then given that same object.
    ASSERT_TRUE(commands::check_engine_command_arguments(router::EngineCommand::TranscribeFile, params));
    const std::string canonical = fs::canonical(dir_ / "-x.mp3").string();
    ASSERT_EQ(params["path"], canonical);

    auto answer = transcribe_file(dictation::file_transcriber(services_), params);
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_EQ(converter_->calls.size(), 1u);
    // A full path starts with a slash, so it cannot be taken for an option the way "-x.mp3" could.
    EXPECT_EQ(converter_->calls[0].args[0], "-i");
    EXPECT_EQ(converter_->calls[0].args[1], canonical);

    // A relative name given to the converter directly is made absolute too.
    converter_->calls.clear();
    // No such file has to exist in the current directory, since the fake does not open its input.
    // On success the temporary WAV is left to the caller, so the test deletes it.
    auto extracted = extract_audio_with_ffmpeg("-x.mp3", std::nullopt, *converter_);
    ASSERT_TRUE(extracted);
    fs::remove(*extracted);
    EXPECT_EQ(converter_->calls[0].args[1], (fs::current_path() / "-x.mp3").string());
}

// A recogniser failure is reported twice, as the command's error and as an event with the same
// text, a code and the file, and no completed event may follow.
TEST_F(TranscribeFileTest, RecognitionFailureEmitsTheErrorEventAndFails) {
    recognition_ = tl::unexpected(AppError::transcription("model exploded"));
    const fs::path wav = file("talk.wav");
    auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", wav.string()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "Transcription error: model exploded");
    EXPECT_EQ(events("bv:transcription_error"),
              (std::vector<Json>{
                  {{"error", "Transcription error: model exploded"}, {"code", "internal"}, {"file", wav.string()}}}));
    EXPECT_TRUE(events("bv:transcription_completed").empty());
}

// A voice-activity module whose answers the test chooses.
class FakeVad final : public audio::VoiceActivity {
public:
    audio::VoiceActivityConfig read_config(const SettingsSnapshot&) override { return {true, false, 0.5f, 100}; }
    bool model_loaded() override { return loaded; }
    // A set load_error makes loading fail and leaves loaded false; otherwise the model counts as
    // loaded from then on.
    AppResult<void> load_model() override {
        if (load_error) return tl::unexpected(AppError::engine(*load_error));
        loaded = true;
        return {};
    }
    // Ignores the samples and returns the prepared answer: a vector is the trimmed audio, an empty
    // optional means no speech was found, and an error means detection failed.
    AppResult<std::optional<std::vector<float>>> apply_vad(const std::vector<float>&,
                                                           const audio::VoiceActivityConfig&) override {
        return answer;
    }
    std::optional<std::vector<float>> remove_internal_silence(const std::vector<float>&, float,
                                                              std::uint32_t) override {
        return std::nullopt;
    }
    bool loaded = false;
    std::optional<std::string> load_error;
    AppResult<std::optional<std::vector<float>>> answer = std::optional<std::vector<float>>{};
};

// Trimming is optional to the result: only a successful trim changes what the recogniser gets, and
// each other outcome logs one line and passes on the full 16000 samples. At 16 kHz, 16000 to 8000
// samples is the logged "1.0s -> 0.5s".
TEST_F(TranscribeFileTest, SilenceTrimmingUsesTrimmedAudioAndFallsBackOtherwise) {
    struct Case {
        const char* what;
        std::optional<std::string> load_error;
        AppResult<std::optional<std::vector<float>>> answer;
        std::size_t samples;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"trimmed", std::nullopt, std::optional<std::vector<float>>(std::vector<float>(8000, 0.1f)), 8000,
         "VAD: trimmed 1.0s -> 0.5s"},
        {"no speech", std::nullopt, std::optional<std::vector<float>>{}, 16000, "VAD: no speech detected in file"},
        {"detection error", std::nullopt, tl::unexpected(AppError::engine("onnx")), 16000,
         "VAD failed: Engine error: onnx"},
        {"model missing", std::string("no model"), std::optional<std::vector<float>>{}, 16000,
         "VAD model failed to load, skipping silence trimming: Engine error: no model"},
    };
    const fs::path wav = file("talk.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case starts with no model loaded, so load_model is reached every
        // time and the "model missing" case can fail.
        FakeVad vad;
        vad.load_error = c.load_error;
        vad.answer = c.answer;
        // The services hold a plain pointer to this local object. It must be set before
        // file_transcriber is built from them, and is cleared before the ASSERT below, which could
        // leave the test early.
        services_.voice_activity = &vad;
        brimvale::testing::LogCapture logs;
        auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", wav.string()}});
        services_.voice_activity = nullptr;
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(recognised_samples().size(), c.samples);
        EXPECT_EQ(logs.containing(c.log).size(), 1u);
    }
    // The recorder is not cleared in the loop, so there is one completed event per case: the
    // command succeeds in all of them.
    EXPECT_EQ(events("bv:transcription_completed").size(), cases.size());
}

// An LLM fake that answers at once, or holds every request until released.
class FakeLlm final : public llm_step::LlmPostProcessor {
public:
    // Each request is recorded before it is answered or held. An immediate answer calls done with
    // the lock held, so a callback must not come back into this fake, as the mutex is not
    // recursive.
    void postprocess_text(llm_step::LlmRequest request, llm_step::LlmDone done) override {
        std::lock_guard hold(lock);
        requests.push_back(request);
        if (hold_requests) {
            held.push_back(std::move(done));
            return;
        }
        done(answer);
    }
    // Takes the lock because the cancellation test polls this from its own thread while the
    // command runs on another.
    std::size_t request_count() {
        std::lock_guard hold(lock);
        return requests.size();
    }
    std::mutex lock;
    std::vector<llm_step::LlmRequest> requests;
    std::vector<llm_step::LlmDone> held;
    bool hold_requests = false;
    llm_step::LlmResult answer = std::string("Hallo Welt.");
};

class FileTranslationCommandTest : public TranscribeFileTest {
protected:
    // The base SetUp has to run first: it creates the converter and resets the settings, which
    // would wipe the target language set here. The spaces around "de" are deliberate, as the
    // request must carry it trimmed.
    void SetUp() override {
        TranscribeFileTest::SetUp();
        llm_ = std::make_shared<FakeLlm>();
        set({{"translate_target_language", " de "}});
    }
    // Replaces the converter and LLM pair as a whole, so the converter is passed again. Call it
    // before file_transcriber is built from the services; a null LLM stands for a build without
    // one.
    void use_llm(bool installed) {
        services_.file_transcription = {converter_, installed ? llm_ : nullptr};
    }
    std::shared_ptr<FakeLlm> llm_;
};

// With a target language set, the translation takes the place of the recognised text in both the
// answer and the completed event.
TEST_F(FileTranslationCommandTest, TranslatedTextIsAnsweredBetweenTheProcessingEvents) {
    use_llm(true);
    auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", file("talk.wav").string()}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["text"], "Hallo Welt.");
    EXPECT_EQ(events("bv:transcription_completed")[0]["text"], "Hallo Welt.");
    ASSERT_EQ(llm_->requests.size(), 1u);
    EXPECT_EQ(llm_->requests[0].text, "recognised text");
    EXPECT_EQ(llm_->requests[0].translate_target, std::optional<std::string>("de"));
    EXPECT_EQ(events("bv:llm_processing"), (std::vector<Json>{{{"active", true}}, {{"active", false}}}));
    EXPECT_TRUE(events("bv:llm_error").empty());
}

// A failed translation does not fail the command: the recognised text is returned and a single
// general error event is sent. The LLM's own message, such as "quota", does not appear in that
// event.
TEST_F(FileTranslationCommandTest, EveryChunkFailingAnswersTheUntranslatedTextWithAnLlmError) {
    struct Case {
        const char* what;
        bool installed;
        llm_step::LlmResult answer;
    };
    const std::vector<Case> cases = {
        {"LLM error", true, tl::unexpected(AppError::engine("quota"))},
        {"blank answer", true, std::string("   ")},
        {"no LLM module in this build", false, std::string("unused")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorded_.clear();
        use_llm(c.installed);
        llm_->answer = c.answer;
        auto answer = transcribe_file(dictation::file_transcriber(services_), Json{{"path", file("talk.wav").string()}});
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ((*answer)["text"], "recognised text");
        EXPECT_EQ(events("bv:llm_error"), (std::vector<Json>{{{"error", "File translation failed"}, {"code", "service"}}}));
        // The processing state is switched on and off again in every case, even when there is no
        // LLM to ask.
        EXPECT_EQ(events("bv:llm_processing"), (std::vector<Json>{{{"active", true}}, {{"active", false}}}));
    }
}

// Cancels while a request is still waiting at the LLM. The command must return on its own with the
// untranslated text, and cancellation is logged but not reported as an LLM error.
TEST_F(FileTranslationCommandTest, CancellingLlmWorkKeepsTheUntranslatedText) {
    struct Case {
        const char* what;
        std::function<void()> cancel;
    };
    const std::vector<Case> cases = {
        {"the user cancels", [this] { (void)services_.llm_cancel.cancel_postprocess(); }},
        {"newer LLM work registers",
         [this] {
             // Registering a newer task is by itself enough to cancel the translation. The new
             // task is cleared at once by its id, so it does not stay registered.
             auto& cancel = services_.llm_cancel;
             cancel.clear_postprocess_task(cancel.register_postprocess_task().id);
         }},
    };
    use_llm(true);
    llm_->hold_requests = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorded_.clear();
        // The fake keeps its requests across cases, so the wait below looks for one more than
        // there were before.
        const std::size_t before = llm_->request_count();
        brimvale::testing::LogCapture logs;
        // transcribe_file blocks until the LLM answers or the work is cancelled, so it needs its
        // own thread. Without launch::async the call could be deferred until get(), and the
        // request would never arrive.
        auto pending = std::async(std::launch::async,
                                  [&] { return transcribe_file(dictation::file_transcriber(services_), Json{{"path", file("talk.wav").string()}}); });
        // Cancelling before the request has reached the LLM would test a different path, so the
        // test waits for it first.
        ASSERT_TRUE(brimvale::test::eventually([&] { return llm_->request_count() == before + 1; }));
        c.cancel();
        // Returns although none of the held callbacks has been called, which shows that the
        // cancellation itself ended the wait.
        auto answer = pending.get();
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ((*answer)["text"], "recognised text");
        EXPECT_TRUE(events("bv:llm_error").empty());
        EXPECT_EQ(events("bv:llm_processing"), (std::vector<Json>{{{"active", true}}, {{"active", false}}}));
        EXPECT_EQ(logs.count(log::Level::Info, "File translation cancelled by user \u2014 keeping untranslated text"),
                  1u);
    }
    // Answers that arrive after the cancellation change nothing.
    for (auto& done : llm_->held) done(std::string("too late"));
}

class TaskRegistryTest : public FileFixture {
protected:
    // Sends a command through the router and waits for its answer, which may come from another
    // thread. The callback refers to the local promise, which is sound because get() does not
    // return until the answer is set.
    AppResult<Json> route(router::EngineCommand command, const Json& params) {
        std::promise<router::EngineResult> answer;
        router::route_engine_command(brimvale::testing::neutral_router_services(handlers_), command, params,
                                     [&](router::EngineResult r) { answer.set_value(std::move(r)); });
        return answer.get_future().get();
    }
};

TEST_F(TaskRegistryTest, LookupsMissAndCancellationsAnswerFalse) {
    // Fills the table that route() passes to the router, so it has to come before the first
    // command.
    register_file_transcription_commands(handlers_, dictation::file_transcriber(services_));
    using router::EngineCommand;
    EXPECT_EQ(error_text(route(EngineCommand::GetTranscriptionTask, Json{{"task_id", "x"}})),
              "Engine error: Task not found: x");
    // A task_id of the wrong type is treated as if it were absent.
    EXPECT_EQ(error_text(route(EngineCommand::GetTranscriptionTask, Json{{"task_id", 7}})),
              "Engine error: Missing 'task_id' parameter");
    // Cancelling an unknown task is an answered command with success false, whereas looking one up
    // is an error. Only a missing task_id makes the cancellation itself fail.
    auto cancelled = route(EngineCommand::CancelTranscription, Json{{"task_id", "x"}});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled,
              (Json{{"success", false}, {"task_id", "x"}, {"error", "Task not found: x"}, {"code", "not_found"}}));
    EXPECT_EQ(error_text(route(EngineCommand::CancelTranscription, Json::object())),
              "Engine error: Missing 'task_id' parameter");

    // transcribe_file is awaited: its answer arrives from the blocking pool.
    auto answer = route(EngineCommand::TranscribeFile, Json{{"path", file("talk.wav").string()}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["text"], "recognised text");
}

// An exception thrown inside the recogniser must come back as an ordinary error answer. Running
// out of memory has its own wording; the other exception gives a general message that points to
// the log, where its what() text is kept.
TEST_F(TaskRegistryTest, AnExceptionReachesTheUserInPlainWordsAndItsOwnTextOnlyTheLog) {
    struct Case {
        std::function<void()> fail;
        const char* answer;
        const char* logged;
    };
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, "Engine error: file transcription ran out of memory",
         "file transcription ran out of memory"},
        {[] { throw std::length_error("vector::_M_default_append"); },
         "Engine error: file transcription failed unexpectedly (see the log)",
         "file transcription task panicked: vector::_M_default_append"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        brimvale::testing::LogCapture logs;
        // The throwing recogniser must be in place before file_transcriber is built from the
        // services, so the commands are registered again for each case.
        services_.recognisers.transcribe_with_service = [&c](service::Service, audio::SharedAudio,
                                                               const SettingsSnapshot&) {
            c.fail();
            // Both cases throw before this line; it gives the lambda the result type the
            // recogniser must have.
            return AppResult<recognition_result::TranscriptionResult>(recognition_result::TranscriptionResult{});
        };
        register_file_transcription_commands(handlers_, dictation::file_transcriber(services_));
        const auto answer = route(router::EngineCommand::TranscribeFile, Json{{"path", file("talk.wav").string()}});
        EXPECT_EQ(error_text(answer), c.answer);
        // Standard exceptions may name their own type in what(), for example "std::bad_alloc", and
        // that must not reach the user.
        EXPECT_EQ(error_text(answer).find("std::"), std::string::npos);
        EXPECT_EQ(logs.count(log::Level::Error, c.logged), 1u);
    }
}

}  // namespace
}  // namespace brimvale::engine::file_transcription::test
