// The feedback cues on the simulated output devices: the built-in sounds,
// custom files and their size limit, the player's queue of two, its choice
// and reuse of the output device, and the two engine commands.
#include "engine/audio/builtin_cues.hpp"
#include "engine/audio/feedback_player.hpp"
#include "engine/audio/feedback_sounds.hpp"
#include "engine/wav/wav_pcm16.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <sys/stat.h>

namespace brimvale::engine::audio::test {
namespace {

namespace fs = std::filesystem;
using brimvale::test::eventually;
using platform::sim::SimAudioOutput;
using testing::LogCapture;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The longest wait for the player's thread. A future's wait ends as soon as its answer is set, so
// the full minute is spent only when an answer is missing.
constexpr auto kWait = 60s;

// A short WAV of `frames` frames of a constant level.
SoundBytes tone_wav(std::size_t frames, float level = 0.5f) {
    // The samples are encoded as one channel at 16000 Hz, so the 160 frames most tests ask for
    // last 10 ms and 1600 last 100 ms.
    std::vector<float> samples(frames, level);
    const std::string wav = wav::encode_pcm16_wav(samples, {1, 16000, {}});
    return SoundBytes(wav.begin(), wav.end());
}

// Checks each built-in cue twice: its raw bytes against the file size and chunk layout, then the
// result of decode_cue against the format, length and loudness.
TEST(BuiltinCues, HaveTheFormatsAndSizesOfTheProgramsOwnCues) {
    struct Case {
        const char* name;
        const SoundBytes& bytes;
        std::size_t file_size;
        std::uint16_t channels;
        std::uint32_t rate;
        std::size_t frames;
        bool info_chunk;
    };
    // The sizes agree with two bytes a sample. The buzz has 9702 x 1 x 2 = 19404 bytes of sound
    // and 44 of headers, 19448 in all. The chimes have 22094 x 2 x 2 = 88376 bytes, and the
    // remaining 78 are the same 44 plus 34 for the LIST chunk.
    const Case cases[] = {
        {"start", builtin_start_sound(), 88'454, 2, 24000, 22'094, true},
        {"stop", builtin_stop_sound(), 88'454, 2, 24000, 22'094, true},
        {"error", builtin_error_sound(), 19'448, 1, 44100, 9'702, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes.size(), c.file_size);
        // The chunk after "fmt " (which ends at byte 36) is LIST for the chimes, data for the buzz.
        ASSERT_GT(c.bytes.size(), 40u);
        // Reads bytes 36 to 39, which the size assertion above guarantees are there. A length of 4
        // leaves out the terminator of the literal.
        EXPECT_EQ(std::memcmp(c.bytes.data() + 36, c.info_chunk ? "LIST" : "data", 4), 0);
        auto sound = decode_cue(c.bytes);
        ASSERT_TRUE(sound) << sound.error();
        EXPECT_EQ(sound->channels, c.channels);
        EXPECT_EQ(sound->sample_rate, c.rate);
        // Samples are counted over all channels, so a stereo chime gives 22094 x 2 = 44188 floats.
        EXPECT_EQ(sound->samples.size(), c.frames * c.channels);
        float peak = 0.0f;
        for (float s : sound->samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.1f) << "a cue must be audible";
        // Strictly below 1, so a cue with even one decoded sample at full scale fails here.
        EXPECT_LT(peak, 1.0f);
    }
    // The two chimes share every value in the table, so the loop would pass if both functions
    // returned the same sound. This comparison is what tells them apart.
    EXPECT_NE(builtin_start_sound(), builtin_stop_sound());
}

class CustomSoundTest : public ::testing::Test {
protected:
    // Writes one byte and grows the file with zeros, so the result has the wanted size but is no
    // WAV. The unnamed stream is closed at the end of its statement, which puts the byte on disk
    // before the resize.
    fs::path file_of_size(const std::string& name, std::uintmax_t size) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).put('R');
        fs::resize_file(path, size);
        return path;
    }

    fs::path dir_ = testing::make_temp_dir("cues");
    // Five bytes that are not a WAV. Getting them back shows that load_feedback_sound fell back,
    // and that it hands the fallback over as it is.
    SoundBytes builtin_ = {'b', 'u', 'i', 'l', 't'};
};

// A file of `size` bytes that decodes as a WAV sound (silence after a tone).
fs::path wav_of_size(const fs::path& path, std::uintmax_t size) {
    // The headers still describe the 160 frames of the tone; resizing only adds zeros behind them.
    // The size must not be smaller than the encoded tone, or the resize would cut the sound off.
    const SoundBytes tone = tone_wav(160);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(tone.data()),
                                                static_cast<std::streamsize>(tone.size()));
    fs::resize_file(path, size);
    return path;
}

// Puts each path through both readers: read_custom_sound must give the refusal and its reason,
// while load_feedback_sound must turn the same refusal into one warning and the built-in cue.
TEST_F(CustomSoundTest, OnlyABoundedRegularWavFileIsACue) {
    // The limit is inclusive: a file of exactly kMaxCustomSoundBytes is a cue, and one byte more
    // is refused.
    const fs::path at_limit = wav_of_size(dir_ / "at_limit.wav", kMaxCustomSoundBytes);
    const fs::path over = wav_of_size(dir_ / "over.wav", kMaxCustomSoundBytes + 1);
    const fs::path text = file_of_size("notes.wav", 64);
    const fs::path folder = dir_ / "folder.wav";
    fs::create_directories(folder);
    const fs::path pipe = dir_ / "pipe.wav";
    // Nobody writes to this pipe. An ordinary open for reading would block until a writer came, so
    // the kind of file has to be settled before such an open, or the test would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path to_pipe = dir_ / "to-pipe.wav";
    // The link is judged by what it leads to, but the refusal names the path that was asked for,
    // the link's own.
    fs::create_symlink(pipe, to_pipe);
    const std::string missing = (dir_ / "missing.wav").string();
    struct Case {
        std::string path;
        std::string refusal;  // empty: the file is the cue
        AppErrorReason reason = AppErrorReason::Unspecified;  // what the page words the refusal by
    };
    // The file that is too large shows the same 10240 KB as the limit, because one extra byte
    // vanishes in whole kilobytes. The path with a NUL is built with an explicit length of 8,
    // since a plain literal would end at "/tmp/a" and lose the character under test.
    const Case cases[] = {
        {at_limit.string(), ""},
        {over.string(), "'" + over.string() + "' is too large (10240 KB, limit 10240 KB)", AppErrorReason::SoundTooLarge},
        {missing, "'" + missing + "' does not exist", AppErrorReason::PathMissing},
        {folder.string(), "'" + folder.string() + "' is not a regular file", AppErrorReason::NotASound},
        {pipe.string(), "'" + pipe.string() + "' is not a regular file", AppErrorReason::NotASound},
        {to_pipe.string(), "'" + to_pipe.string() + "' is not a regular file", AppErrorReason::NotASound},
        {"/dev/zero", "'/dev/zero' is not a regular file", AppErrorReason::NotASound},
        {"relative.wav", "'relative.wav' is not an absolute path", AppErrorReason::NotAbsolute},
        {(dir_ / "x\ny.wav").string(), "a sound path cannot contain control characters", AppErrorReason::ControlCharacters},
        {std::string("/tmp/a\0b", 8), "a sound path cannot contain control characters", AppErrorReason::ControlCharacters},
        {text.string(), "'" + text.string() + "' is not a WAV sound: ", AppErrorReason::NotASound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new capture for each case, so the counts below cover just the two calls that follow.
        LogCapture logs;
        const auto read = read_custom_sound(c.path);
        const SoundBytes got = load_feedback_sound(c.path, builtin_);
        if (c.refusal.empty()) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(got.size(), kMaxCustomSoundBytes);
            // Both readers ran under this capture, so a count of one means that together they
            // report the chosen file once.
            EXPECT_EQ(logs.count(log::Level::Debug, "Using custom sound: " + c.path), 1u);
            continue;
        }
        ASSERT_FALSE(read);
        // Compared as a prefix because the refusal of a file that does not decode goes on with the
        // decoder's own words after the colon.
        EXPECT_TRUE(read.error().display().starts_with("Command error: " + c.refusal)) << read.error().display();
        EXPECT_EQ(read.error().reason(), c.reason);
        EXPECT_EQ(got, builtin_);
        const auto warnings = logs.containing("Custom sound not used (" + c.refusal);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, log::Level::Warn);
    }
    // An empty path means that no custom sound is set, which gives the built-in cue.
    EXPECT_EQ(load_feedback_sound("", builtin_), builtin_);
}

// Runs the same three values through each of the three sound settings, so a key left out of the
// check would show up as an accepted pipe.
TEST_F(CustomSoundTest, EverySoundSettingTakesOnlyWhatCanBeACue) {
    const fs::path good = wav_of_size(dir_ / "good.wav", 4096);
    const fs::path pipe = dir_ / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const char* key : {"audio_feedback_start_sound", "audio_feedback_stop_sound", "audio_feedback_error_sound"}) {
        SCOPED_TRACE(key);
        // The empty value must stay allowed, since it is how a setting goes back to the built-in
        // cue.
        EXPECT_TRUE(check_feedback_sound_setting(key, ""));
        EXPECT_TRUE(check_feedback_sound_setting(key, good.string()));
        const auto refused = check_feedback_sound_setting(key, pipe.string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Command error: Invalid value for '" + std::string(key) + "': '" +
                                                 pipe.string() + "' is not a regular file");
        // The setting's refusal keeps the reason the page words it by.
        EXPECT_EQ(refused.error().reason(), AppErrorReason::NotASound);
    }
    // The same pipe path passes under a key that does not hold a sound file: the check goes by the
    // key, not by how the value looks.
    EXPECT_TRUE(check_feedback_sound_setting("audio_feedback_output_device", pipe.string()));
}

// A player over a simulated output with one default device. Tests queue cues through queue() and
// read how each began through outcome(), by the order of the calls.
class FeedbackPlayerTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the player is created while the output has no
    // device yet. The speakers are there before a test can queue a cue.
    FeedbackPlayerTest() { speakers_ = output_.add_device("Speakers", true); }

    // Runs before the members are destroyed. A test that ends early while playback is held would
    // otherwise leave the player's thread stuck on its cue when the player is joined.
    ~FeedbackPlayerTest() override { output_.hold_playback(false); }

    // A cue whose start (or failure) the test can wait for.
    QueueOutcome queue(SoundBytes bytes, std::uint32_t volume = 100, std::string device = {}) {
        // The promise is shared because a std::promise can't be copied, and a lambda that owned
        // one couldn't be either. It takes one value, so the player may call back at most once for
        // each cue.
        auto started = std::make_shared<std::promise<std::optional<std::string>>>();
        // Kept before the player answers, so a refused cue takes an index too: the n in outcome(n)
        // counts calls of queue(), not cues that were accepted.
        outcomes_.push_back(started->get_future());
        return player_->queue(PlayCommand{std::move(bytes), volume, std::move(device),
                                          [started](const std::optional<std::string>& f) { started->set_value(f); }});
    }

    // How the n-th queued cue began: nothing when it played.
    std::optional<std::string> outcome(std::size_t n) {
        // A timeout gives a text instead of nothing, so it fails a test that expects a cue to have
        // played. A future gives up its value once, so each index can be read a single time.
        if (outcomes_.at(n).wait_for(kWait) != std::future_status::ready) return "<no answer>";
        return outcomes_.at(n).get();
    }

    SimAudioOutput output_;
    std::string speakers_;
    std::vector<std::future<std::optional<std::string>>> outcomes_;
    // Declared last: destroyed (and joined) before the device layer goes.
    std::unique_ptr<FeedbackPlayer> player_ = std::make_unique<FeedbackPlayer>(output_);
};

TEST_F(FeedbackPlayerTest, VolumeZeroQueuesNothingAndStartsNoThread) {
    // Goes past the queue() helper with an empty callback, since a silent cue never starts and
    // there is no answer to wait for.
    EXPECT_EQ(player_->queue(PlayCommand{tone_wav(100), 0, {}, {}}), QueueOutcome::Silent);
    EXPECT_FALSE(player_->started());
    EXPECT_TRUE(output_.played().empty());
}

TEST_F(FeedbackPlayerTest, CuesPlayInTurnAtTheirVolumeOnOneKeptStream) {
    LogCapture logs;
    ASSERT_EQ(queue(builtin_start_sound(), 100), QueueOutcome::Queued);
    EXPECT_EQ(outcome(0), std::nullopt);
    ASSERT_EQ(queue(tone_wav(1600), 40), QueueOutcome::Queued);
    EXPECT_EQ(outcome(1), std::nullopt);
    ASSERT_TRUE(output_.wait_for_played(2, kWait));
    const auto played = output_.played();
    EXPECT_EQ(played[0].device_id, speakers_);
    EXPECT_EQ(played[0].channels, 2);
    EXPECT_EQ(played[0].sample_rate, 24000u);
    EXPECT_EQ(played[0].frames, 22'094u);
    EXPECT_FLOAT_EQ(played[0].gain, 1.0f);
    EXPECT_FLOAT_EQ(played[1].gain, 0.4f);
    // The tone's level of 0.5 at volume 40 gives 0.5 x 0.4 = 0.2. The tolerance leaves room for
    // 16-bit rounding.
    EXPECT_NEAR(played[1].peak, 0.2f, 0.001f);
    // The first cue is stereo at 24000 Hz and the second mono at 16000 Hz, so a change of format
    // alone does not reopen the device.
    EXPECT_EQ(output_.opens(), 1u) << "the stream is kept between cues";
    EXPECT_EQ(logs.count(log::Level::Info, "audio_loop: opened output device 'Speakers' (requested '<system default>')"),
              1u);
    EXPECT_EQ(logs.count(log::Level::Info, "audio_loop: received play cmd (88454 bytes, volume=100)"), 1u);
    // The duration is frames over rate: 22094 / 24000 = 0.9206, shown as 0.921.
    EXPECT_EQ(logs.count(log::Level::Info, "audio_loop: decoded WAV — 2 ch, 24000 Hz, total_duration=0.921s"), 1u);
}

TEST_F(FeedbackPlayerTest, TwoCuesWaitBehindThePlayingOneAndAThirdIsDropped) {
    LogCapture logs;
    // Keeps the first cue playing for as long as the test needs, so the queue fills without a race
    // against the end of a 10 ms sound.
    output_.hold_playback(true);
    ASSERT_EQ(queue(tone_wav(160)), QueueOutcome::Queued);
    // Until the thread takes the first cue out, it holds one of the two places, and the third call
    // could already be answered with Full.
    ASSERT_TRUE(output_.wait_for_played(1, kWait));  // playing, out of the queue
    EXPECT_EQ(queue(tone_wav(160)), QueueOutcome::Queued);
    EXPECT_EQ(queue(tone_wav(160)), QueueOutcome::Queued);
    EXPECT_EQ(queue(tone_wav(160)), QueueOutcome::Full);
    EXPECT_EQ(logs.count(log::Level::Debug, "Audio feedback queue full — dropping sound"), 1u);
    output_.hold_playback(false);
    ASSERT_TRUE(output_.wait_for_played(3, kWait));
    // Waits for the output to fall idle before the count, so that a fourth cue would have had its
    // chance to appear.
    ASSERT_TRUE(eventually([&] { return output_.playing() == 0; }));
    EXPECT_EQ(output_.played().size(), 3u);
}

TEST_F(FeedbackPlayerTest, AbsentPreferredDeviceFallsBackOnceAndAChangedOneReopens) {
    const std::string usb = output_.add_device("USB Headset");
    LogCapture logs;
    const std::string not_found =
        "audio_loop: preferred device 'Gone Speakers' not found in current device list; falling back to default";

    ASSERT_EQ(queue(tone_wav(160), 100, "Gone Speakers"), QueueOutcome::Queued);
    ASSERT_EQ(outcome(0), std::nullopt);
    ASSERT_EQ(queue(tone_wav(160), 100, "Gone Speakers"), QueueOutcome::Queued);
    ASSERT_EQ(outcome(1), std::nullopt);
    // The stream is remembered by the name asked for, not by the device that was opened. If it
    // were kept as 'Speakers', the second cue would look like a change of device, reopen the
    // stream and warn again.
    EXPECT_EQ(logs.count(log::Level::Warn, not_found), 1u) << "the fallback stream is reused under the asked name";
    EXPECT_EQ(output_.opens(), 1u);

    // This name differs from the remembered 'Gone Speakers', so the stream is closed and opened on
    // the headset, though the earlier cues really played on the default device.
    ASSERT_EQ(queue(tone_wav(160), 100, "USB Headset"), QueueOutcome::Queued);
    ASSERT_EQ(outcome(2), std::nullopt);
    EXPECT_EQ(logs.count(log::Level::Info, "audio_loop: preferred device changed ('Gone Speakers' → 'USB Headset'), reopening"),
              1u);
    EXPECT_EQ(logs.count(log::Level::Info, "audio_loop: opened output device 'USB Headset' (requested 'USB Headset')"), 1u);
    const auto played = output_.played();
    ASSERT_EQ(played.size(), 3u);
    EXPECT_EQ(played[0].device_id, speakers_);
    EXPECT_EQ(played[1].device_id, speakers_);
    EXPECT_EQ(played[2].device_id, usb);
}

// Five cues in a row on one player, with outcome indexes 0 to 4: played, not a WAV, device lost,
// no device, played on the new device.
TEST_F(FeedbackPlayerTest, FailuresSkipTheCueAndTheNextCueTriesAgain) {
    LogCapture logs;
    // Not a WAV file: skipped, the stream stays.
    ASSERT_EQ(queue(tone_wav(160)), QueueOutcome::Queued);
    ASSERT_EQ(outcome(0), std::nullopt);
    ASSERT_EQ(queue(SoundBytes{'n', 'o', 't', ' ', 'w', 'a', 'v'}), QueueOutcome::Queued);
    const auto not_wav = outcome(1);
    ASSERT_TRUE(not_wav);
    EXPECT_TRUE(not_wav->starts_with("Failed to decode WAV audio: ")) << *not_wav;
    EXPECT_EQ(logs.containing("Failed to decode WAV audio: ").size(), 1u);

    // The device goes away: the cue is lost, the stream closed.
    output_.remove_device(speakers_);
    ASSERT_EQ(queue(tone_wav(160)), QueueOutcome::Queued);
    // The player still holds a stream on the removed device and learns of the loss when it uses
    // it. That costs this cue, and the next one starts with a new search for a device.
    EXPECT_EQ(outcome(2), "Audio sink failed (device disconnected?): device disconnected");

    // No device at all: skipped; the next cue looks again and finds the new one.
    ASSERT_EQ(queue(tone_wav(160)), QueueOutcome::Queued);
    const auto none = outcome(3);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->starts_with("No audio output device available: ")) << *none;
    const std::string hdmi = output_.add_device("HDMI", true);
    ASSERT_EQ(queue(tone_wav(160)), QueueOutcome::Queued);
    EXPECT_EQ(outcome(4), std::nullopt);
    const auto played = output_.played();
    // Only cues 0 and 4 reached an output; the three failures between them left nothing behind.
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[1].device_id, hdmi);
}

// The engine commands and the cues of a dictation, on a player of the
// test's own over a fresh simulated platform's output, as the program has
// one over its platform's.
class FeedbackCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        // This call fills sim_, which the next line dereferences, so the player can't be made any
        // earlier.
        platform::install_platform(platform::sim::make_sim_platform(&sim_, options));
        player_ = std::make_unique<FeedbackPlayer>(*sim_->audio_output);
        // The settings cache outlives a test, so it is emptied on both sides: overrides from one
        // test must not decide the cues of the next.
        settings_cache::reset_for_testing();
    }
    void TearDown() override {
        player_.reset();  // joined before its output goes
        settings_cache::reset_for_testing();
    }

    // Waits until the player has nothing left to do.
    void settle() {
        // A failed assertion here ends only this helper. The test is marked as failed but goes on.
        ASSERT_TRUE(eventually([&] { return sim_->audio_output->playing() == 0; }));
    }

    std::shared_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<FeedbackPlayer> player_;
};

TEST_F(FeedbackCommandsTest, PreviewPlaysWhateverTheSettingsSayAndReportsWhatItCouldNotPlay) {
    // Both overrides would change the result if the preview obeyed them: the stop cue would be
    // silent, or play at a gain of 0.1 instead of 1.0.
    settings_cache::apply_setting_overrides(
        {{"audio_feedback_stop_enabled", false}, {"audio_feedback_volume", 10}});
    auto played = preview_sound(*player_, "stop", 250);
    ASSERT_TRUE(played) << played.error().display();
    EXPECT_EQ(*played, (Json{{"success", true}}));
    // Read without waiting, because the command answers only once the player has tried the cue.
    // That is also how it can report a failure.
    ASSERT_EQ(sim_->audio_output->played().size(), 1u);
    EXPECT_FLOAT_EQ(sim_->audio_output->played()[0].gain, 1.0f);
    // The command's volume is an unsigned 32-bit number: 2^32 + 30 is 30.
    ASSERT_TRUE(preview_sound(*player_, "error", (std::uint64_t{1} << 32) + 30));
    ASSERT_EQ(sim_->audio_output->played().size(), 2u);
    EXPECT_FLOAT_EQ(sim_->audio_output->played()[1].gain, 0.3f);
    EXPECT_EQ(sim_->audio_output->played()[1].channels, 1);

    LogCapture logs;
    // Sound names are matched with their case, so 'Start' is not 'start'.
    auto unknown = preview_sound(*player_, "Start", 100);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Command error: Unknown sound type 'Start'");
    EXPECT_EQ(logs.count(log::Level::Warn, "preview_sound: unknown sound_type 'Start'"), 1u);

    EXPECT_TRUE(preview_sound(*player_, "start", 0)) << "volume 0 is silence by request";

    // The earlier cues finish first, so the removal is noticed by the next preview and not in the
    // middle of a sound.
    settle();
    sim_->audio_output->remove_device(sim_->speakers_id);
    auto nowhere = preview_sound(*player_, "start", 100);
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().display().starts_with(
        "Audio device error: Sound could not be played: Audio sink failed (device disconnected?)"))
        << nowhere.error().display();
    // The same request fails differently the second time: the first preview used up the open
    // stream, and this one finds no device to open.
    auto none = preview_sound(*player_, "start", 100);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().display().starts_with(
        "Audio device error: Sound could not be played: No audio output device available: "))
        << none.error().display();
    // Still the two cues from the top: the unknown name, volume 0 and both failures added none.
    EXPECT_EQ(sim_->audio_output->played().size(), 2u);
}

TEST_F(FeedbackCommandsTest, PreviewOfAFileThatIsNoWavSaysSo) {
    const fs::path bad = testing::make_temp_dir("cues") / "notes.wav";
    std::ofstream(bad) << "plain text";
    settings_cache::apply_setting_overrides({{"audio_feedback_start_sound", bad.string()}});
    auto played = preview_sound(*player_, "start", 100);
    ASSERT_FALSE(played);
    // Unlike the cues of a dictation, a preview does not fall back to the built-in sound. It
    // reports why the chosen file was refused, and the output stays empty.
    EXPECT_TRUE(played.error().display().starts_with("Audio device error: Sound could not be played: '" +
                                                     bad.string() + "' is not a WAV sound: "))
        << played.error().display();
    // A pipe answers at once the same way, and nothing reaches the output.
    const fs::path pipe = bad.parent_path() / "pipe.wav";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    settings_cache::apply_setting_overrides({{"audio_feedback_start_sound", pipe.string()}});
    auto piped = preview_sound(*player_, "start", 100);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().display(),
              "Audio device error: Sound could not be played: '" + pipe.string() + "' is not a regular file");
    EXPECT_TRUE(sim_->audio_output->played().empty());
}

TEST_F(FeedbackCommandsTest, StartCueFollowsTheDictationsSettings) {
    struct Case {
        const char* what;
        Json settings;
        std::optional<float> gain;  // nothing: no cue
    };
    // A cue needs the enabled setting to be present and true, and a volume above 0. Volumes over
    // 100 are cut to 100, so 250 gives a gain of 1.0, while 40 gives 0.4.
    const Case cases[] = {
        {"missing setting: off", Json::object(), std::nullopt},
        {"disabled", {{"audio_feedback_start_enabled", false}}, std::nullopt},
        {"enabled", {{"audio_feedback_start_enabled", true}}, 1.0f},
        {"volume above 100 plays at 100", {{"audio_feedback_start_enabled", true}, {"audio_feedback_volume", 250}}, 1.0f},
        {"volume 40", {{"audio_feedback_start_enabled", true}, {"audio_feedback_volume", 40}}, 0.4f},
        {"volume 0", {{"audio_feedback_start_enabled", true}, {"audio_feedback_volume", 0}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one output, whose list of played cues keeps growing, so each is measured
        // from the count it started with.
        const std::size_t before = sim_->audio_output->played().size();
        play_start_sound(*player_, SettingsSnapshot(c.settings));
        if (c.gain) {
            // The cue plays on the player's own thread, so it may not be in the list yet when
            // play_start_sound returns.
            ASSERT_TRUE(sim_->audio_output->wait_for_played(before + 1, kWait));
            EXPECT_FLOAT_EQ(sim_->audio_output->played().back().gain, *c.gain);
        }
        settle();
        EXPECT_EQ(sim_->audio_output->played().size(), before + (c.gain ? 1 : 0));
    }
}

TEST_F(FeedbackCommandsTest, OutputDevicesAreListedWithTheDefaultMarked) {
    sim_->audio_output->add_device("USB Headset");
    EXPECT_EQ(list_audio_output_devices(*sim_->audio_output),
              (Json{{"devices",
                     {{{"name", "Simulated Speakers"}, {"is_default", true}},
                      {{"name", "USB Headset"}, {"is_default", false}}}}}));
    // A failed listing gives the page an empty list, not an error, the same answer as when there
    // are no devices.
    sim_->audio_output->fail_listing("server gone");
    EXPECT_EQ(list_audio_output_devices(*sim_->audio_output), (Json{{"devices", Json::array()}}));
    // Lifts the failure again, so that the last check sees an empty list because both devices are
    // gone.
    sim_->audio_output->fail_listing(std::nullopt);
    sim_->audio_output->remove_device("sim-output-2");
    sim_->audio_output->remove_device(sim_->speakers_id);
    EXPECT_EQ(list_audio_output_devices(*sim_->audio_output), (Json{{"devices", Json::array()}}));
}

}  // namespace
}  // namespace brimvale::engine::audio::test
