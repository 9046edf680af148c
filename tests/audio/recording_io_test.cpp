// Saved recordings: the file name, the WAV a dictation leaves (the probe of a
// normalised 4 kHz sine), the dictation's own `save_recordings`, failures that
// lose nothing but the file, and the retention with its starred exceptions.
#include "engine/preparation/preparation.hpp"
#include "engine/history_save/recording_io.hpp"
#include "engine/dictation/services.hpp"
#include "data/data_paths.hpp"
#include "history/history_test_support.hpp"
#include "settings/settings_cache.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/history_fakes.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

namespace brimvale::engine::audio::test {
using namespace ::brimvale::engine::dictation;
using namespace brimvale::dictation_value;
using namespace ::brimvale::engine::preparation;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::json;

// The samples of a 16-bit WAV file as stored, with its format.
struct StoredWav {
    // These stay zero when the file can't be opened, so a failed read shows up as wrong values in
    // the test's own checks.
    int channels = 0;
    int rate = 0;
    // libsndfile's packed value: the container type and the sample encoding are combined in one
    // integer.
    int format = 0;
    std::vector<short> samples;
};

// Reads the whole file through libsndfile and returns a default StoredWav if it can't be opened.
StoredWav read_stored(const fs::path& path) {
    // libsndfile expects a zeroed SF_INFO when opening for reading, hence the braces.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    StoredWav out;
    if (!f) return out;
    out.channels = info.channels;
    out.rate = info.samplerate;
    out.format = info.format;
    // A frame holds one sample per channel, so the buffer needs frames times channels; 16000 mono
    // frames give 16000 shorts.
    out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    // Reading 16-bit PCM as short involves no scaling, so tests can compare exact stored values.
    sf_read_short(f, out.samples.data(), static_cast<sf_count_t>(out.samples.size()));
    sf_close(f);
    return out;
}

// Sets TZ for the test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once setenv changes the variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, so the destructor removes the variable instead of leaving
    // it set to an empty string.
    std::optional<std::string> old_;
};

TEST(RecordingFileName, IsTheLocalTimeToTheMillisecond) {
    // sys_days counts in UTC, so this is 14:25:01.123 UTC whatever zone the machine is in.
    const auto when = sys_days{year{2024} / January / 31} + hours{14} + minutes{25} + seconds{1} + milliseconds{123};
    {
        // The inner block restores the old zone before the next one is set.
        ScopedTimeZone utc("UTC0");
        EXPECT_EQ(history_save::recording_file_name(when), "recording_20240131_142501.123.wav");
        // 123 + 877 milliseconds make a full second, so the carry must reach the seconds field:
        // 01.123 becomes 02.000.
        EXPECT_EQ(history_save::recording_file_name(when + milliseconds{877}), "recording_20240131_142502.000.wav");
    }
    // POSIX zone strings give the offset to add to local time to reach UTC, so minus three lies
    // east of it and 14:25 UTC reads 17:25.
    ScopedTimeZone three_hours_east("BVT-3");
    EXPECT_EQ(history_save::recording_file_name(when), "recording_20240131_172501.123.wav");
}

// What the preparation did with the real saving stage: how often it saved
// and the transcription task it handed on.
struct SavingHost {
    int saves = 0;
    // Empty if the preparation handed on no task, so tests assert it before looking at the saved
    // path.
    std::optional<PreparedForRecognition> started;
};

class SavedRecordingTest : public ::testing::Test {
protected:
    // The data root is emptied first so that recordings left by an earlier test can't affect the
    // folder checks.
    void SetUp() override {
        testing::clear_data_root();
        settings_cache::reset_for_testing();
        // Voice activity reads its own switch live; the rest comes from the dictation.
        settings_cache::apply_setting_overrides({{"vad_enabled", false}});
    }
    // The settings cache is shared by the whole process, so the override must not leak into later
    // tests.
    void TearDown() override { settings_cache::reset_for_testing(); }

    // One second of a 4 kHz sine of amplitude 0.5 at 16 kHz, through a
    // dictation whose snapshot holds `settings` over normalisation on and the
    // other preparation steps off.
    SavingHost dictate(Json settings) {
        const std::pair<const char*, bool> preparation[] = {
            {"normalize_enabled", true}, {"agc_enabled", false}, {"silence_removal_enabled", false}};
        for (const auto& [key, on] : preparation) {
            // A key the test passed itself is left alone; just the missing ones get the default.
            if (!settings.contains(key)) settings[key] = on;
        }
        std::vector<float> sine(16000);
        for (std::size_t i = 0; i < sine.size(); ++i) {
            // At 4 kHz each sample advances a quarter turn, so the values run roughly 0, 0.5, 0,
            // -0.5 and the samples land on the true peaks.
            sine[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 4000.0f * static_cast<float>(i) / 16000.0f);
        }
        auto dictation = std::make_shared<Dictation>();
        // The snapshot is built from the test's settings alone and is separate from the live
        // cache, which lets a test make the two disagree.
        dictation->config = SettingsSnapshot(settings);
        SavingHost host;
        Recorder recorder;
        brimvale::testing::PipelineValues values;
        Services services = brimvale::testing::neutral_pipeline_services(values, recorder);
        // Wraps the real saving stage just to count calls. The lambda holds a reference to the
        // local host, so it must not be called after this function returns.
        services.start_save = [&host](SharedAudio audio) {
            ++host.saves;
            return history_save::start_saving_recording(std::move(audio));
        };
        auto prepared =
            prepare_recording(services.audio_prep(), *dictation, Samples{std::move(sine), 16000});
        EXPECT_TRUE(prepared.answer) << prepared.answer.error().display();
        host.started = std::move(prepared.task);
        return host;
    }
};

TEST_F(SavedRecordingTest, ANormalisedSineIsSavedAtThePeakOfTheProbe) {
    SavingHost host = dictate(Json::object());
    ASSERT_EQ(host.saves, 1);
    ASSERT_TRUE(host.started);
    const auto path = host.started->saved_path.get();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), data_paths::recordings_dir());
    EXPECT_TRUE(path->filename().string().starts_with("recording_"));
    // A 44-byte header plus 16000 samples of two bytes each.
    EXPECT_EQ(fs::file_size(*path), 44u + 32'000u);
    const StoredWav wav = read_stored(*path);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(wav.samples.size(), 16000u);
    // 31783 of 32767 is about 0.97 of full scale. The unnormalised input would peak near 16383, so
    // this shows that the file holds the audio after normalisation.
    EXPECT_EQ(*std::max_element(wav.samples.begin(), wav.samples.end()), 31783);
    EXPECT_EQ(*std::min_element(wav.samples.begin(), wav.samples.end()), -31783);
}

TEST_F(SavedRecordingTest, TheDictationsOwnSettingDecidesWhetherItIsSaved) {
    // The live setting says yes; the dictation was started with no.
    settings_cache::apply_setting_overrides({{"save_recordings", true}});
    testing::LogCapture logs;
    SavingHost host = dictate({{"save_recordings", false}});
    EXPECT_EQ(host.saves, 0);
    ASSERT_TRUE(host.started);
    EXPECT_FALSE(host.started->saved_path.valid());
    EXPECT_TRUE(logs.containing("Recording saved").empty());
    // Either no folder or an empty one passes. The exists test must come first, since is_empty
    // throws on a missing path.
    EXPECT_FALSE(fs::exists(data_paths::recordings_dir()) && !fs::is_empty(data_paths::recordings_dir()));
}

TEST(SaveRecording, FailuresLoseOnlyTheFileAndAReusedNameIsReplaced) {
    const fs::path dir = testing::make_temp_dir("recordings");
    // Both saves below share this one time, which makes their file names collide.
    const auto when = system_clock::now();
    const std::vector<float> one_second(16000, 0.25f);
    const std::vector<float> half_second(8000, 0.25f);

    testing::LogCapture logs;
    // Neither of the two nested folders exists yet, so the save has to create the whole chain.
    const auto first = history_save::save_recording(one_second, dir / "deeper" / "recordings", when);
    ASSERT_TRUE(first);
    EXPECT_EQ(logs.count(log::Level::Info,
                         "Recording saved: " + first->string() + " (32044 bytes)"),
              1u);
    const auto second = history_save::save_recording(half_second, dir / "deeper" / "recordings", when);
    ASSERT_EQ(second, first) << "two dictations in one millisecond share the name";
    // 44 + 8000 * 2 bytes: the shorter recording replaces the longer one completely, with no
    // leftover tail and no appending.
    EXPECT_EQ(fs::file_size(*second), 16'044u);

    const fs::path not_a_folder = dir / "file";
    // The temporary stream closes at the end of this statement, so a regular file stands where the
    // save wants a folder.
    std::ofstream(not_a_folder) << "x";
    EXPECT_FALSE(history_save::save_recording(one_second, not_a_folder, when));
    // Searches by the fixed beginning of the message, since what follows it depends on the
    // failure.
    const auto warnings = logs.containing("Failed to save recording: Failed to create recordings dir: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
}

class RecordingRetentionTest : public history::testing::HistoryDbTest {
protected:
    // A file in `dir` last written `age` before `now_`.
    fs::path aged(const fs::path& path, fs::file_time_type::duration age) {
        // The file must be made before its time is set, because writing it would stamp it with the
        // current time.
        make_file(path);
        fs::last_write_time(path, now_ - age);
        return path;
    }

    // One fixed moment serves both for ageing files and as the time given to the removal, so a
    // file can sit exactly on the limit.
    const fs::file_time_type now_ = fs::file_time_type::clock::now();
};

TEST_F(RecordingRetentionTest, DeletesOnlyItsOwnOldFilesExceptStarredAndSubfolders) {
    // The stored folder and letter case both differ from the file on disk, so the star has to
    // protect recording_x.wav by its name alone, ignoring case.
    add_row(clock.stamp(clock.now()), "starred", 1.0, "", "/elsewhere/RECORDING_X.WAV", true);
    // The name has to be split off at backslashes too, on whatever system the test runs.
    add_row(clock.stamp(clock.now()), "starred from another system", 1.0, "", "C:\\Users\\me\\Recordings\\Win.wav",
            true);
    // This row is what makes plain.wav removable, although its name lacks the recording pattern.
    add_row(clock.stamp(clock.now()), "not starred", 1.0, "", (recordings_dir / "plain.wav").string(), false);
    struct Case {
        const char* name;
        fs::file_time_type::duration age;
        bool kept;
    };
    // The limit is one day, 86,400 seconds: a file exactly that old stays and one second more
    // removes it. A negative age means a time in the future. The name pattern needs a full date
    // and time, lower case and a .wav ending, so near misses stay however old they are.
    const Case cases[] = {
        {"recording_20240131_142501.123.wav", seconds{86'400}, true},  // exactly at the limit
        {"recording_20240131_142502.456.wav", seconds{86'401}, false},
        {"recording_20240131_142503.wav", days{10}, false},  // without milliseconds
        {"recording_x.wav", days{10}, true},                 // starred
        {"win.wav", days{10}, true},                         // starred, stored with backslashes
        {"plain.wav", days{2}, false},                       // an entry's audio
        {"recording_20240131_142504.000.wav", -hours{1}, true},
        {"temp/recording_20240131_142505.000.wav", days{10}, true},
        // A user's own files in the folder are never the program's to delete.
        {"notes.txt", days{10}, true},
        {"holiday.wav", days{10}, true},
        {"recording_2024.wav", days{10}, true},
        {"recording_20240131_142506.000.wav.bak", days{10}, true},
        {"Recording_20240131_142507.000.WAV", days{10}, true},
    };
    for (const auto& c : cases) aged(recordings_dir / c.name, c.age);

    auto removed = history_save::remove_old_recordings(history::history_db(), recordings_dir, 1, now_);
    ASSERT_TRUE(removed) << removed.error();
    // The two old files with full recording names, plus plain.wav.
    EXPECT_EQ(*removed, 3u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(recordings_dir / c.name), c.kept) << c.name;

    // Once unstarred, the next pass may delete it: it is an entry's audio.
    exec("UPDATE transcriptions SET is_starred = 0 WHERE text = 'starred'");
    removed = history_save::remove_old_recordings(history::history_db(), recordings_dir, 1, now_);
    ASSERT_TRUE(removed);
    // Just recording_x.wav goes, matched to its entry despite the other folder and upper case;
    // win.wav is still starred.
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(fs::exists(recordings_dir / "recording_x.wav"));
}

TEST_F(RecordingRetentionTest, KeepsEverythingForeverOrWhenStarredEntriesCannotBeRead) {
    const fs::path old = aged(recordings_dir / "old.wav", days{400});
    // Zero days means no limit, reported as a success that removed nothing.
    EXPECT_EQ(history_save::remove_old_recordings(history::history_db(), recordings_dir, 0, now_), 0u);
    // So many days would overflow when converted to seconds or finer ticks; the expected result is
    // nothing removed, not a wrapped age.
    EXPECT_EQ(history_save::remove_old_recordings(history::history_db(), recordings_dir, std::numeric_limits<std::uint64_t>::max(),
                                    now_),
              0u);
    // A missing folder counts as nothing to do, not as an error.
    EXPECT_EQ(history_save::remove_old_recordings(history::history_db(), data_dir / "no such folder", 1, now_), 0u);
    EXPECT_TRUE(fs::exists(old));

    (void)history::take_history_db();
    // With the database taken away, the starred entries can't be looked up, so the pass must
    // report an error instead of a count of zero.
    auto removed = history_save::remove_old_recordings(history::history_db(), recordings_dir, 1, now_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "History DB not initialized");
    EXPECT_TRUE(fs::exists(old));
}

TEST_F(RecordingRetentionTest, ThePassOverTheDataFolderReadsItsSettingAndSaysWhatItRemoved) {
    const fs::path folder = data_paths::recordings_dir();
    fs::create_directories(folder);
    // The pass below is given no time of its own, so these ages lie a full day either side of the
    // two-day limit and small clock differences don't matter.
    aged(folder / "recording_20240101_100000.000.wav", days{3});
    aged(folder / "recording_20240101_110000.000.wav", days{3});
    aged(folder / "recording_20240103_100000.000.wav", days{1});
    // A folder a user pointed the data place at, with files of their own.
    for (const char* name : {"a.wav", "b.mp3", "c.txt"}) aged(folder / name, days{10});
    // Clears earlier overrides first, so the retention of two days is set on a fresh cache.
    settings_cache::reset_for_testing();
    settings_cache::apply_setting_overrides({{"recording_retention_days", 2}});
    // Must exist before the pass runs, because the count of removed files is checked through the
    // log.
    testing::LogCapture logs;
    history_save::cleanup_old_recordings(history::history_db());
    EXPECT_EQ(logs.count(log::Level::Info, "Recording cleanup: 2 old files removed"), 1u);
    EXPECT_TRUE(fs::exists(folder / "recording_20240103_100000.000.wav"));
    for (const char* name : {"a.wav", "b.mp3", "c.txt"}) EXPECT_TRUE(fs::exists(folder / name)) << name;
    settings_cache::reset_for_testing();
}

}  // namespace
}  // namespace brimvale::engine::audio::test
