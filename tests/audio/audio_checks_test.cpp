// Microphone checks, the device list and its diagnosis, and the audio tracks
// of media files, on the simulated devices (audio time moves when the test
// advances it) and with the real ffprobe where a file is probed.
#include "audio_fixture.hpp"

#include "engine/audio/audio_tracks.hpp"
#include "engine/audio/device_probe.hpp"
#include "engine/audio/mic_check.hpp"
#include "platform/captured_run.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

namespace brimvale::engine::audio::test {
namespace {

namespace fs = std::filesystem;
using platform::sim::SimInputDeviceSpec;

// Drives microphone checks on simulated devices and compares their JSON answers, events and log
// lines with exact expectations. A check that waits for audio runs on a second thread while the
// test thread plays blocks; a streaming check returns at once and is followed through the events
// and log lines it leaves. These cases work on the shared recorder, whose mic check holds the
// running stream, so teardown stops that stream before the base fixture dismantles the shell. The
// remaining cases need no devices: they call pure functions, pass in a fake process runner or
// start real child processes.
class AudioChecksTest : public AudioFixture {
protected:
    void TearDown() override {
        // A case that leaves early on a failed ASSERT can still have a 60-second streaming test
        // open, so it is stopped while the shell and the event tap still exist.
        stop_mic_test_capture(recorder().mic_check());
        AudioFixture::TearDown();
    }

    // Runs `call` on a thread while the simulated devices deliver 10 ms
    // blocks, until it answers.
    template <typename Call>
    auto while_playing(Call call) {
        // The async policy is required: a deferred call would never become ready under wait_for,
        // and the loop below would play blocks forever. The number of blocks played depends on
        // thread timing, so callers cannot rely on it.
        auto answer = std::async(std::launch::async, call);
        while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) play_blocks(1);
        return answer.get();
    }

    // Adds a mono float device and returns its id, which is what feed and fail_open take. The name
    // is only what the listings show.
    std::string add_device(const std::string& name, std::uint32_t rate = 48000) {
        SimInputDeviceSpec spec;
        spec.name = name;
        spec.native = platform::StreamFormat{rate, 1, platform::SampleFormat::F32};
        return sim_->audio->add_device(spec);
    }

    // A constant value makes the expected peak equal to that value. The default 48000 samples are
    // one second at 48 kHz, or a hundred blocks of 10 ms. A failed ASSERT in here leaves only this
    // helper, and the calling test goes on.
    void feed(const std::string& device, float value, std::size_t samples = 48000) {
        ASSERT_TRUE(sim_->audio->feed(device, std::vector<float>(samples, value)));
    }
};

TEST(MicTestScale, LevelsAndDurations) {
    // The rows fit a decibel scale that puts -60 dB at 0 and -10 dB at 1. An amplitude of 0.01 is
    // -40 dB, so (-40 + 60) / 50 = 0.4; 0.1 is -20 dB and gives 0.8; 0.5 is about -6 dB and is
    // held at 1. Negative, NaN and infinite amplitudes must give 0, so that no unusable number
    // reaches a level display.
    const std::vector<std::pair<float, float>> levels = {
        {0.01f, 0.4f}, {0.001f, 0.0f}, {0.5f, 1.0f}, {0.1f, 0.8f}, {0.0f, 0.0f},
        {-0.5f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {std::numeric_limits<float>::infinity(), 0.0f}};
    for (const auto& [amplitude, level] : levels) EXPECT_NEAR(mic_test_level(amplitude), level, 1e-5) << amplitude;

    // A missing or null duration takes the default of 2000 ms. A float is accepted when it is
    // whole, as 1500.0 is, and both ends of the range, 1 and kMaxMicTestMs, are allowed.
    const std::vector<std::pair<Json, std::uint64_t>> durations = {
        {Json::object(), 2000},
        {{{"duration_ms", nullptr}}, 2000},
        {{{"duration_ms", 1500.0}}, 1500},
        {{{"duration_ms", 1500}}, 1500},
        {{{"duration_ms", 1}}, 1},
        {{{"duration_ms", kMaxMicTestMs}}, kMaxMicTestMs},
    };
    for (const auto& [params, ms] : durations) EXPECT_EQ(mic_test_duration_ms(params).value(), ms) << params.dump();
    // Refused, never defaulted or cut: a request for days of listening would
    // hold the device (and every sample) that long.
    for (const Json& refused : {Json(-1), Json(-5), Json(0), Json(2.5), Json(kMaxMicTestMs + 1), Json(1'000'000'000'000),
                                Json("1500")}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_FALSE(mic_test_duration_ms({{"duration_ms", refused}}));
    }
}

TEST(DiagnoseError, RulesInOrderIgnoringCase) {
    // Some messages match more than one rule, and the first match decides. "access denied while
    // changing the sample rate" speaks of both permission and sample rate and must come out as
    // PERMISSION_DENIED, so reordering the rules can change these answers.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"error_message", "backend error -9999"}}, "DEVICE_BUSY"},  // busy before driver
        {{{"error_message", ""}}, "UNKNOWN"},
        {Json::object(), "UNKNOWN"},
        {{{"error_message", "Input DEVICE NOT FOUND"}}, "DEVICE_NOT_FOUND"},
        {{{"error_message", "access denied while changing the sample rate"}}, "PERMISSION_DENIED"},
        {{{"error_message", "Invalid sample rate"}}, "INVALID_SAMPLE_RATE"},
        {{{"error_message", "stream overflow"}}, "INPUT_OVERFLOW"},
        {{{"error_message", "ALSA driver crashed"}}, "DRIVER_ERROR"},
    };
    for (const auto& [params, code] : cases) {
        const Json answer = diagnose_error(params).value();
        EXPECT_EQ(answer["code"], code) << params.dump();
        // The whole answer is searched, not just the hint, so advice meant for another system
        // cannot slip in through the message either.
        EXPECT_EQ(answer.dump().find("Windows"), std::string::npos) << answer.dump();
    }
    EXPECT_NE(diagnose_error({{"error_message", "no default input"}}).value()["hint"].get<std::string>().find(
                  "pactl list sources"),
              std::string::npos);
    EXPECT_FALSE(diagnose_error({{"error_message", 42}})) << "a message that is not text is refused";
    // Comparing the complete object pins the exact texts and also fails if a key is added or
    // dropped.
    EXPECT_EQ(diagnose_error({{"error_message", "device is busy"}}).value(),
              (Json{{"code", "DEVICE_BUSY"},
                    {"message", "Audio device is being used by another application"},
                    {"hint", "Close other applications using the microphone (Zoom, Teams, etc.)"}}));
}

TEST_F(AudioChecksTest, OneShotTestHearsTheDeviceAndAnEmptyDeviceAnswersZero) {
    feed(mic_, 0.5f);
    // The check needs 100 ms of audio, which is ten blocks, and audio time stands still unless
    // someone plays them; hence the second thread.
    const auto heard = while_playing([this] { return test_microphone(recorder(), devices(), {{"duration_ms", 100}}); });
    ASSERT_TRUE(heard) << heard.error().display();
    EXPECT_FLOAT_EQ((*heard)["peak_level"].get<float>(), 0.5f);
    // The two levels use different scales: the peak is the raw amplitude 0.5, while the average is
    // on the 0 to 1 level scale, where 0.5 already reaches the top.
    EXPECT_FLOAT_EQ((*heard)["average_level"].get<float>(), 1.0f);
    // This is the length of audio heard, not the length asked for: the quiet run below asks for 50
    // ms and reports 0.
    EXPECT_EQ((*heard)["duration_ms"], 100);
    EXPECT_EQ((*heard)["sample_rate"], 48000);

    // Nothing delivered in time (audio time stands still).
    const auto quiet = test_microphone(recorder(), devices(), {{"duration_ms", 50}});
    // With no blocks played, the check has to give up waiting by itself. Silence is a successful
    // answer with zero levels, not an error, and the sample rate is still reported.
    ASSERT_TRUE(quiet);
    EXPECT_EQ(*quiet, (Json{{"peak_level", 0.0}, {"average_level", 0.0}, {"duration_ms", 0}, {"sample_rate", 48000}}));
}

TEST_F(AudioChecksTest, StreamingTestReportsEachChunkAndItsSummaryWhenItsTimeEnds) {
    brimvale::testing::LogCapture logs;
    feed(mic_, 0.1f);
    const auto started = test_microphone_streaming(recorder(), devices(), services_.events, {{"duration_ms", 300}});
    ASSERT_EQ(started, (Json{{"status", "streaming"}}));
    // Three blocks are only 30 ms of audio and no more follow, so the 300 ms limit has to run out
    // without audio time moving.
    play_blocks(3);
    ASSERT_TRUE(eventually([&] { return !events("bv:mic_test_complete").empty(); }));
    // One level is reported for each 10 ms block. The count is taken after the completion has been
    // seen, when no further level is expected.
    ASSERT_EQ(events("bv:mic_test_level").size(), 3u);
    EXPECT_NEAR(event_payload("bv:mic_test_level", 0)["level"].get<double>(), 0.8, 1e-5);
    const auto summary = event_payload("bv:mic_test_complete", 0);
    EXPECT_NEAR(summary["peak_level"].get<double>(), 0.1, 1e-6);
    EXPECT_NEAR(summary["average_level"].get<double>(), 0.8, 1e-5);
    EXPECT_TRUE(events("bv:mic_test_error").empty());
    // The cancel line marks a test that was stopped or replaced; one that runs out its time must
    // not log it.
    EXPECT_EQ(logs.count(log::Level::Info, "Mic test streaming cancelled by user"), 0u);

    // A stop with nothing running answers the same and sends nothing more.
    EXPECT_EQ(stop_mic_test_streaming(recorder().mic_check()), (Json{{"status", "stopped"}}));
    EXPECT_EQ(events("bv:mic_test_complete").size(), 1u);
}

// A stopped or replaced streaming test ends without a completion or an error:
// the microphone preview restarts on every completion, so each stop would
// start a new test.
TEST_F(AudioChecksTest, StoppedOrReplacedStreamingTestEndsQuietly) {
    struct Case {
        const char* what;
        int blocks_before;              // chunks delivered before the end
        bool replaced;                  // ended by a newer start rather than a stop
    };
    // The rows share one log capture and one event record, so the checks below count from what
    // earlier rows left behind.
    const std::vector<Case> cases = {
        {"stopped after some chunks", 3, false},
        {"stopped before any chunk", 0, false},
        {"replaced by a new test", 3, true},
    };
    brimvale::testing::LogCapture logs;
    // Counts the streaming tests that have ended so far, over all rows. The two stopped rows add
    // one each and the replaced row adds two, so it finishes at 4.
    std::size_t ended = 0;
    const auto ended_lines = [&] { return logs.containing("Mic test streaming ended").size(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t levels_before = events("bv:mic_test_level").size();
        feed(mic_, 0.1f);
        // A minute is far longer than a row takes, so the test cannot reach its own end and send a
        // completion that would blur the result.
        ASSERT_TRUE(test_microphone_streaming(recorder(), devices(), services_.events, {{"duration_ms", 60000}}));
        play_blocks(c.blocks_before);
        // Each played block must be reported before the test is ended, or a level still on its way
        // could be lost to the stop. With no blocks this holds at once.
        ASSERT_TRUE(eventually([&] {
            return events("bv:mic_test_level").size() == levels_before + static_cast<std::size_t>(c.blocks_before);
        }));
        if (c.replaced) {
            ASSERT_TRUE(test_microphone_streaming(recorder(), devices(), services_.events, {{"duration_ms", 60000}}));
            // The old test has to be finished before the levels are counted again. Otherwise a
            // late level of the old test could pass for one of the new test's two.
            ASSERT_TRUE(eventually([&] { return ended_lines() == ended + 1; }));
            // The new test is the one that runs and reports.
            const std::size_t levels = events("bv:mic_test_level").size();
            play_blocks(2);
            ASSERT_TRUE(eventually([&] { return events("bv:mic_test_level").size() == levels + 2; }));
            ++ended;
        }
        EXPECT_EQ(stop_mic_test_streaming(recorder().mic_check()), (Json{{"status", "stopped"}}));
        // The "ended" line comes after whatever the test emits.
        ASSERT_TRUE(eventually([&] { return ended_lines() == ended + 1; }));
        ++ended;
        EXPECT_TRUE(events("bv:mic_test_complete").empty());
        EXPECT_TRUE(events("bv:mic_test_error").empty());
        // Ending a test on purpose closes its stream, and that must not be logged as if the device
        // had gone away.
        EXPECT_TRUE(logs.containing("closed unexpectedly").empty());
        // A replaced test logs the same cancel line as a stopped one, so the number of cancel
        // lines keeps step with the number of ended tests.
        EXPECT_EQ(logs.count(log::Level::Info, "Mic test streaming cancelled by user"), ended);
        // Ends the feed, so the next row starts from a quiet microphone and its own feed.
        ASSERT_TRUE(sim_->audio->silence(mic_));
    }
}

// A streaming check belongs to the recorder it was started on: stopping the
// check of another recorder neither ends it nor closes its stream.
TEST_F(AudioChecksTest, StreamingTestIsStoppedOnlyThroughItsOwnRecorder) {
    brimvale::testing::LogCapture logs;
    feed(mic_, 0.1f);
    ASSERT_TRUE(test_microphone_streaming(recorder(), devices(), services_.events, {{"duration_ms", 60000}}));
    Recorder other;
    // The answer is "stopped" whether or not anything was running, so it proves nothing here. The
    // two levels and the missing cancel line below show that the stream survived.
    EXPECT_EQ(stop_mic_test_streaming(other.mic_check()), (Json{{"status", "stopped"}}));
    play_blocks(2);
    ASSERT_TRUE(eventually([&] { return events("bv:mic_test_level").size() == 2u; }));
    EXPECT_EQ(logs.count(log::Level::Info, "Mic test streaming cancelled by user"), 0u);

    EXPECT_EQ(stop_mic_test_streaming(recorder().mic_check()), (Json{{"status", "stopped"}}));
    ASSERT_TRUE(eventually([&] { return !logs.containing("Mic test streaming ended").empty(); }));
    EXPECT_EQ(logs.count(log::Level::Info, "Mic test streaming cancelled by user"), 1u);
    EXPECT_TRUE(events("bv:mic_test_complete").empty());
    ASSERT_TRUE(sim_->audio->silence(mic_));
}

// One test of all microphones at a time on a check, and a run on one check
// never refuses one on another.
TEST_F(AudioChecksTest, TestOfAllMicrophonesRunsOneAtATimeOnItsCheck) {
    MicCheck& check = recorder().mic_check();
    // Taking the probe by hand stands in for a test of all microphones that is still running, with
    // no need to time two threads against each other.
    ASSERT_TRUE(check.try_begin_probe());
    // Called without playing blocks, because the refusal has to come before any device is listened
    // to.
    const auto refused = test_all_microphones(check, platform_, Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Audio device error: Device probe already in progress");

    MicCheck other;
    const auto beside = while_playing([&] { return test_all_microphones(other, platform_, Json::object()); });
    ASSERT_TRUE(beside) << beside.error().display();
    EXPECT_EQ((*beside)["devices"].size(), 1u);
    // Succeeding here takes the claim again, so it must be paired with the end_probe that follows.
    EXPECT_TRUE(other.try_begin_probe()) << "the run let its check go";
    other.end_probe();

    check.end_probe();
    EXPECT_TRUE(while_playing([&] { return test_all_microphones(check, platform_, Json::object()); }));
    EXPECT_TRUE(check.try_begin_probe()) << "a finished run lets the check go";
    // The claim was taken only to show that it was free. It goes back because this check belongs
    // to the shared recorder.
    check.end_probe();
}

// The recording start and the microphone check look the microphone up
// through the device memory of the recorder they are handed.
TEST_F(AudioChecksTest, RecordingAndCheckRememberTheMicrophoneInTheirOwnRecorder) {
    const std::string cached = "[PERF] Using cached audio device: ";
    brimvale::testing::LogCapture logs;
    // The dictation looks the microphone up first and leaves it in the recorder's device memory.
    // Cancelling the recording must not clear that memory, or the check after it would log no
    // cached hit.
    ASSERT_TRUE(start_dictation(services_, {}));
    ASSERT_TRUE(cancel_recording(services_));
    // One millisecond keeps the check short: no blocks are played, and only the device lookup
    // matters here.
    ASSERT_TRUE(test_microphone(recorder(), devices(), {{"duration_ms", 1}}));
    EXPECT_EQ(logs.count(log::Level::Debug, cached), 1u) << "the check finds what the recording found";

    Recorder other;
    ASSERT_TRUE(test_microphone(other, devices(), {{"duration_ms", 1}}));
    EXPECT_EQ(logs.count(log::Level::Debug, cached), 1u) << "another recorder's check scans for itself";
    // Forgetting on the second recorder must leave the first one's entry alone, so the next check
    // still finds it and the count goes from 1 to 2.
    other.input_device_memory().forget();
    ASSERT_TRUE(test_microphone(recorder(), devices(), {{"duration_ms", 1}}));
    EXPECT_EQ(logs.count(log::Level::Debug, cached), 2u) << "forgetting was the other recorder's";
}

TEST_F(AudioChecksTest, TestsAreRefusedWhileADictationRuns) {
    // Both the recording and the processing state must refuse, since a dictation is still under
    // way after its microphone has stopped.
    for (const auto& state : {AudioState::recording({}), AudioState::processing()}) {
        place_state(recorder(), state);
        for (const auto& answer :
             {test_microphone(recorder(), devices(), {}), test_microphone_streaming(recorder(), devices(), services_.events, {})}) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().display(), "Audio device error: Cannot test microphone while recording");
        }
    }
    // The states were placed by hand, with no dictation behind them that would ever finish, so
    // idle has to be put back by hand as well.
    place_state(recorder(), AudioState::idle());
}

TEST_F(AudioChecksTest, TestOfAllMicrophonesReportsEachDevice) {
    feed(mic_, 0.5f);
    // A rate of 16 kHz is what makes this device need no resampling, in contrast to the 48 kHz
    // default. Nothing is fed to it, so it delivers silence.
    const auto silent = add_device("Silent Mic", 16000);
    const auto broken = add_device("Broken Mic");
    ASSERT_TRUE(sim_->audio->fail_open(broken, "Device is busy"));
    (void)silent;

    // Devices are reported in the order they were added: the fixture's microphone, the silent one,
    // then the broken one.
    const auto answer =
        while_playing([this] { return test_all_microphones(recorder().mic_check(), platform_, Json::object()); });
    ASSERT_TRUE(answer) << answer.error().display();
    const auto& devices = (*answer)["devices"];
    ASSERT_EQ(devices.size(), 3u) << answer->dump();

    EXPECT_EQ(devices[0]["index"], 0);
    EXPECT_EQ(devices[0]["working"], true);
    EXPECT_EQ(devices[0]["working_sample_rate"], 48000);
    EXPECT_EQ(devices[0]["needs_resampling"], true);
    EXPECT_EQ(devices[0]["has_signal"], true);
    EXPECT_EQ(devices[0]["is_default"], true);
    EXPECT_EQ(devices[0]["error"], nullptr);

    EXPECT_EQ(devices[1]["name"], "Silent Mic");
    // A device that opens but stays silent still counts as working; has_signal alone tells the two
    // apart.
    EXPECT_EQ(devices[1]["working"], true);
    EXPECT_EQ(devices[1]["needs_resampling"], false);
    EXPECT_EQ(devices[1]["has_signal"], false);
    EXPECT_EQ(devices[1]["is_default"], false);

    EXPECT_EQ(devices[2]["working"], false);
    EXPECT_EQ(devices[2]["working_sample_rate"], nullptr);
    // A device that fails keeps its place in the list with its own error, and the run as a whole
    // still succeeds.
    EXPECT_EQ(devices[2]["error"], "Failed to build input stream: Device is busy");
    // One working microphone is enough to leave out the general advice, even though another device
    // failed.
    EXPECT_EQ((*answer)["hints"], Json::array());
    EXPECT_EQ((*answer)["unstable_count"], 0);
}

TEST_F(AudioChecksTest, NoWorkingMicrophoneGivesTheHintAndNoDeviceGivesNone) {
    // The stream opens but refuses to start, unlike the open failure used elsewhere, and this must
    // count as not working too.
    ASSERT_TRUE(sim_->audio->fail_start(mic_, "stream refused"));
    const auto failing =
        while_playing([this] { return test_all_microphones(recorder().mic_check(), platform_, Json::object()); });
    ASSERT_TRUE(failing);
    ASSERT_EQ((*failing)["hints"].size(), 1u);
    EXPECT_EQ((*failing)["hints"][0]["title"], "No working microphones found");
    EXPECT_EQ((*failing)["hints"][0]["suggestions"].size(), 3u);
    // Advice for this system's sound server, never for another system's settings.
    const std::string advice = (*failing)["hints"][0]["suggestions"].dump();
    EXPECT_NE(advice.find("pactl list sources"), std::string::npos) << advice;
    for (const char* foreign : {"Windows", "Realtek"}) EXPECT_EQ(advice.find(foreign), std::string::npos) << advice;

    sim_->audio->remove_device(mic_);
    // With no device left there is nothing to wait for, so the call runs directly. An empty list
    // is a success, and it gives no hint because no microphone was tried and found failing.
    const auto none = test_all_microphones(recorder().mic_check(), platform_, Json::object());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (Json{{"devices", Json::array()},
                           {"alternative_devices", Json::array()},
                           {"unstable_count", 0},
                           {"hints", Json::array()}}));
}

TEST_F(AudioChecksTest, ExtendedListOpensDevicesOnlyWhenAsked) {
    const auto broken = add_device("Broken Mic");
    ASSERT_TRUE(sim_->audio->fail_open(broken, "Device is busy"));

    const auto listed = get_devices_extended(platform_, Json::object());
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["devices"].size(), 2u);
    // The broken device shows "untested" rather than an error, which proves that a plain listing
    // did not try to open it.
    for (const auto& device : (*listed)["devices"]) EXPECT_EQ(device["test_status"], "untested");
    EXPECT_EQ((*listed)["devices"][0]["is_default"], true);
    EXPECT_EQ((*listed)["devices"][0]["default_sample_rate"], 48000.0);
    EXPECT_EQ((*listed)["devices"][0]["channels"], 1);

    const auto tested = get_devices_extended(platform_, {{"test_devices", true}});
    ASSERT_TRUE(tested);
    EXPECT_EQ((*tested)["devices"][0]["test_status"], "ok");
    EXPECT_EQ((*tested)["devices"][1]["test_status"], "error");
    EXPECT_EQ((*tested)["devices"][1]["test_error"], "Failed to build input stream: Device is busy");
    // A failed test must not wipe what the listing already knew about the device.
    EXPECT_EQ((*tested)["devices"][1]["default_sample_rate"], 48000.0);

    // Failing to list the devices at all fails the whole call, whereas one device's failure stays
    // in that device's entry.
    sim_->audio->fail_listing("server gone");
    const auto refused = get_devices_extended(platform_, Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Audio device error: Failed to enumerate devices: server gone");
    sim_->audio->fail_listing(std::nullopt);
}

TEST_F(AudioChecksTest, MicrophonePermissionFollowsWhetherAStreamOpens) {
    InputDeviceMemory memory;
    EXPECT_EQ(check_microphone_permission(memory, devices())["granted"], true);
    ASSERT_TRUE(sim_->audio->fail_start(mic_, "Access denied"));
    // The memory was already used for a granted answer. The refusal must still show, so permission
    // has to be judged by starting a stream each time and not by a remembered device.
    const auto denied = check_microphone_permission(memory, devices());
    EXPECT_EQ(denied["granted"], false);
    EXPECT_NE(denied["message"].get<std::string>().find("Access denied"), std::string::npos);
}

TEST(AudioTracks, ProbeListingBecomesTracks) {
    // The listing mixes numbers given as numbers and as text, one with a leading plus, along with
    // missing fields and an entry that is not an object.
    const auto listing = Json::parse(R"({"streams": [
        {"codec_name": "aac", "channels": 2, "bit_rate": "128000", "sample_rate": "+48000",
         "tags": {"language": "eng"}},
        {"codec_name": "opus", "bit_rate": "N/A", "sample_rate": "", "tags": {"title": "no language"}},
        "not an object"
    ]})");
    // Unreadable or missing numbers become 0, a missing language becomes "und" and a missing codec
    // "unknown". The entry that is not an object still takes index 2, so each index stays the
    // position in the listing.
    EXPECT_EQ(tracks_from_probe(listing)["tracks"],
              Json::parse(R"([
        {"index": 0, "language": "eng", "channels": 2, "bitrate": 128000, "codec": "aac", "sample_rate": 48000},
        {"index": 1, "language": "und", "channels": 0, "bitrate": 0, "codec": "opus", "sample_rate": 0},
        {"index": 2, "language": "und", "channels": 0, "bitrate": 0, "codec": "unknown", "sample_rate": 0}])"));
    // Streams of the wrong type give an empty track list instead of a failure.
    EXPECT_EQ(tracks_from_probe(Json::parse(R"({"streams": {}})")), (Json{{"tracks", Json::array()}}));

    // The whole text must be digits after an optional plus, so "1 2" gives 0. The largest 64-bit
    // value is read exactly, and one more gives 0 rather than wrapping round or stopping at the
    // limit.
    const std::vector<std::pair<std::string, std::uint64_t>> numbers = {
        {"42", 42}, {"+7", 7}, {"", 0}, {"+", 0}, {"-1", 0}, {"1 2", 0}, {"N/A", 0},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(parse_decimal_u64(text), value) << text;
}

TEST(AudioTracks, FailuresNameTheirCauseAndAMissingFileRunsNothing) {
    bool ran = false;
    // Records that it was called, so the check further down can show that bad paths are turned
    // away before any program starts.
    const platform::CapturedRunner spy = [&](const std::string&, const std::vector<std::string>&,
                                             const platform::CapturedRunLimits&) -> platform::CapturedRunResult {
        ran = true;
        return platform::CapturedRunExit{};
    };
    const auto missing = get_audio_tracks({{"path", "/no/such/file.mkv"}}, spy);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Command error: File not found: /no/such/file.mkv");
    // A folder, a pipe or a device is never handed to the probe.
    const std::filesystem::path folder = brimvale::testing::make_temp_dir("tracks");
    const std::filesystem::path pipe = folder / "pipe.mkv";
    // Opening a pipe for reading with no writer would block, and /dev/zero never ends, so a probe
    // of either could hang until its time limit.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& path : {folder.string(), pipe.string(), std::string("/dev/zero")}) {
        const auto refused = get_audio_tracks({{"path", path}}, spy);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().display(), "Command error: Not a regular file: '" + path + "'");
    }
    EXPECT_FALSE(ran);
    const std::string media = (folder / "talk.mkv").string();
    // The file only has to exist and be a regular file to get past the path checks. Its content
    // does not matter, because the runner is faked.
    std::ofstream(media) << "x";
    // A path that is not text is answered in the same way as a missing one.
    EXPECT_EQ(get_audio_tracks({{"path", 5}}, spy).error().display(), "Command error: Missing 'path' parameter");

    // Builds a runner that ignores its arguments and gives a fixed result. The result is captured
    // by copy because the parameter is gone by the time the runner is called.
    const auto answering = [](platform::CapturedRunResult result) {
        return [result](const std::string&, const std::vector<std::string>&, const platform::CapturedRunLimits&) {
            return result;
        };
    };
    using platform::CapturedRunError;
    using platform::CapturedRunFailure;
    // Each row stops at a later stage: the program does not start, it runs out of time, it exits
    // with an error code, or it exits well but prints text that is not JSON.
    const std::vector<std::pair<platform::CapturedRunResult, std::string>> cases = {
        {tl::unexpected(CapturedRunError{CapturedRunFailure::StartFailed, "No such file or directory"}),
         "Failed to start ffprobe (is it installed?): No such file or directory"},
        {tl::unexpected(CapturedRunError{CapturedRunFailure::TimedOut, {}}), "ffprobe timed out after 10s"},
        {platform::CapturedRunExit{1, "", ""}, "ffprobe failed: "},
        {platform::CapturedRunExit{0, "{not json", ""}, "Failed to parse ffprobe output: "},
    };
    for (const auto& [result, text] : cases) {
        const auto answer = get_audio_tracks({{"path", media}}, answering(result));
        ASSERT_FALSE(answer) << text;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It leaves room for details after the fixed text, such as the JSON parser's own
        // message.
        EXPECT_EQ(answer.error().display().rfind("Command error: " + text, 0), 0u) << answer.error().display();
    }
}

TEST(AudioTracks, TwoTrackFileThroughFfprobe) {
    // The process id keeps test runs that happen side by side out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("brimvale-tracks-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // A name that would read as an option if it were passed bare.
    const fs::path file = folder / "-two-tracks.mka";
    // Two generated tones become two mono 16 kHz tracks. Only the second is given a language, so
    // the first covers the "und" fallback on a real file.
    const std::string make =
        "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 -f lavfi "
        "-i sine=frequency=880:duration=0.5 -map 0:a -map 1:a -c:a pcm_s16le -ar 16000 -ac 1 "
        "-metadata:s:a:1 language=rus '" + file.string() + "'";
    // A missing or failing ffmpeg skips the case, since it would say nothing about the code under
    // test.
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "ffmpeg could not make the fixture";

    const auto answer = get_audio_tracks({{"path", file.string()}});
    // The folder goes before the assertions, so a failed one does not leave it behind.
    fs::remove_all(folder);
    ASSERT_TRUE(answer) << answer.error().display();
    const auto& tracks = (*answer)["tracks"];
    ASSERT_EQ(tracks.size(), 2u) << answer->dump();
    EXPECT_EQ(tracks[0]["index"], 0);
    EXPECT_EQ(tracks[0]["language"], "und");
    EXPECT_EQ(tracks[1]["index"], 1);
    EXPECT_EQ(tracks[1]["language"], "rus");
    EXPECT_EQ(tracks[1]["sample_rate"], 16000);
    EXPECT_EQ(tracks[1]["channels"], 1);
}

TEST(CapturedRun, OutputTimeLimitAndMissingProgram) {
    platform::CapturedRunLimits limits;
    limits.capture_stdout = true;
    // Three bytes cut "hello" to "hel", while the 64 allowed for the error output hold "oops"
    // whole. Each stream has its own limit, and reaching it does not make the run fail.
    limits.keep_stdout_bytes = 3;
    limits.keep_stderr_bytes = 64;
    const auto printed = platform::run_captured("sh", {"-c", "printf hello; printf oops >&2; exit 3"}, limits);
    ASSERT_TRUE(printed);
    // A non-zero exit code is still a completed run with a result; judging the code is left to the
    // caller.
    EXPECT_EQ(printed->exit_code, 3);
    EXPECT_EQ(printed->stdout_bytes, "hel");
    EXPECT_EQ(printed->stderr_bytes, "oops");

    // A sleep of 30 seconds is far beyond the 100 ms limit, so the run can only end through the
    // limit.
    limits.time_limit = std::chrono::milliseconds(100);
    const auto slow = platform::run_captured("sleep", {"30"}, limits);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, platform::CapturedRunFailure::TimedOut);

    // A program that cannot be found must be reported as not started, distinct from one that ran
    // and failed, because the ffprobe message about installation depends on that difference.
    const auto missing = platform::run_captured("brimvale-no-such-program", {}, limits);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::CapturedRunFailure::StartFailed);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
