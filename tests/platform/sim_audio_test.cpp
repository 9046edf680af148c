// Simulated capture devices: sound fed from WAV files and buffers, the
// manual and real-time clocks, and devices that fail on cue.

#include "platform/sim/sim_audio.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace brimvale::platform::sim {
namespace {

using namespace std::chrono_literals;
using test::Collector;
using test::TempDir;
using test::write_wav;

// Records what one stream delivers.
struct Recorder {
    std::vector<float> f32;
    std::vector<std::int16_t> i16;
    std::vector<std::string> errors;
    int blocks = 0;

    // The callback holds a pointer to this recorder, so the recorder must outlive the stream and
    // stay where it is. The tests declare it before the stream, which is then destroyed first.
    CaptureDataCallback data() {
        return [this](const CaptureBlock& b) {
            f32.insert(f32.end(), b.f32.begin(), b.f32.end());
            i16.insert(i16.end(), b.i16.begin(), b.i16.end());
            ++blocks;
        };
    }
    CaptureErrorCallback error() {
        return [this](const std::string& e) { errors.push_back(e); };
    }
};

// With realtime off, sound moves when a test calls advance(), so block counts and sample positions
// are exact. The order of the members matters, as the initialiser of mic calls into audio.
class SimAudioManual : public ::testing::Test {
protected:
    SimAudio audio{SimAudioOptions{.realtime = false}};
    TempDir dir;
    std::string mic = audio.add_device({.id = "mic", .name = "Mic"}, /*make_default=*/true);

    // Opens and starts a stream that delivers into r. A refused open fails the test and gives back
    // null; a failed start is recorded too, but the stream is still returned.
    std::unique_ptr<CaptureStream> open(Recorder& r, StreamFormat format = {48000, 1, SampleFormat::F32},
                                        const std::string& id = "mic") {
        auto s = audio.open_capture(id, format, r.data(), r.error());
        EXPECT_TRUE(s) << (s ? "" : s.error());
        if (!s) return nullptr;
        EXPECT_TRUE((*s)->start());
        return std::move(*s);
    }
};

// A ramp whose every value differs, so shifted or dropped samples show up.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    // With n = 4800 the values run from 1/4801 to 4800/4801: above zero, so no sample can be
    // mistaken for silence, and below one, so nothing clips.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i + 1) / static_cast<float>(n + 1);
    return out;
}

TEST_F(SimAudioManual, DefaultDevicePlaysTheWavThenSilence) {
    const auto sound = ramp(4800);  // 100 ms at 48 kHz
    write_wav(dir.path() / "speech.wav", sound, 48000, 1);
    ASSERT_TRUE(audio.play_file(mic, dir.path() / "speech.wav"));

    Recorder r;
    auto stream = open(r);
    // Fifteen blocks of 480 frames: the first ten use up the 4800 frames of the file, and the last
    // five, 2400 frames, must be exact zeros.
    for (int i = 0; i < 15; ++i) audio.advance(10ms);

    ASSERT_EQ(r.f32.size(), 7200u);  // 150 ms of mono at 48 kHz
    EXPECT_EQ(r.blocks, 15);
    for (std::size_t i = 0; i < sound.size(); ++i) ASSERT_FLOAT_EQ(r.f32[i], sound[i]) << "sample " << i;
    for (std::size_t i = sound.size(); i < r.f32.size(); ++i) ASSERT_EQ(r.f32[i], 0.0f) << "sample " << i;
}

TEST_F(SimAudioManual, WavOfAnotherRateAndLayoutKeepsItsDuration) {
    // 16 kHz stereo, left 0.5 and right -0.1: mono 0.2 at 48 kHz for the same 0.5 s.
    std::vector<float> stereo;
    for (int i = 0; i < 8000; ++i) {
        stereo.push_back(0.5f);
        stereo.push_back(-0.1f);
    }
    write_wav(dir.path() / "stereo16k.wav", stereo, 16000, 2);
    ASSERT_TRUE(audio.play_file(mic, dir.path() / "stereo16k.wav"));
    const auto queued = audio.devices().front().queued_frames;
    // 8000 frames at 16 kHz become 24000 at 48 kHz, so the queue is counted at the device's rate
    // and not the file's.
    EXPECT_NEAR(static_cast<double>(queued), 24000.0, 3.0);

    Recorder r;
    auto stream = open(r);
    // 400 ms take 19200 of some 24000 queued frames, so the comparison stays clear of the end of
    // the sound, where silence would follow.
    audio.advance(400ms);
    ASSERT_EQ(r.f32.size(), 19200u);
    for (float x : r.f32) ASSERT_NEAR(x, 0.2f, 1e-6);
}

TEST_F(SimAudioManual, SoundWaitsForAStreamToRun) {
    ASSERT_TRUE(audio.feed(mic, {0.25f, 0.5f}));
    audio.advance(1s);  // nobody listens: the queue stays
    EXPECT_EQ(audio.devices().front().queued_frames, 2u);
    Recorder r;
    auto stream = open(r);
    audio.advance(10ms);
    ASSERT_GE(r.f32.size(), 2u);
    EXPECT_EQ(r.f32[0], 0.25f);
    EXPECT_EQ(r.f32[1], 0.5f);
}

TEST_F(SimAudioManual, SixteenBitStreamsGetScaledSamples) {
    // The scale is 32767 both ways, so -1.0 gives -32767 and not -32768. The 0.5 shows the
    // rounding: 16383.5 becomes 16384, where truncation would give 16383. 2.0 is out of range and
    // must be held at the top, not wrap round.
    ASSERT_TRUE(audio.feed(mic, {1.0f, 0.0f, -1.0f, 2.0f, 0.5f}));
    Recorder r;
    auto stream = open(r, {48000, 1, SampleFormat::I16});
    audio.advance(1ms);  // 48 frames
    ASSERT_EQ(r.i16.size(), 48u);
    EXPECT_TRUE(r.f32.empty());
    EXPECT_EQ(r.i16[0], 32767);
    EXPECT_EQ(r.i16[1], 0);
    EXPECT_EQ(r.i16[2], -32767);
    EXPECT_EQ(r.i16[3], 32767);  // clipped
    EXPECT_EQ(r.i16[4], 16384);
}

TEST_F(SimAudioManual, FractionalBlocksAddUpToTheRate) {
    // 44.1 kHz in 7 ms steps: 308.7 frames each; over 1 s exactly 44100.
    const std::string odd = audio.add_device({.id = "odd", .name = "Odd", .native = {44100, 2, SampleFormat::F32}});
    Recorder r;
    auto stream = open(r, {44100, 2, SampleFormat::F32}, odd);
    // The 0.7 frame left over by each step has to be carried into the next. Dropping it would give
    // 1000 times 308, or 308000 frames, 700 short of the 308700 due for 7 s. The expected size is
    // doubled because stereo has two samples a frame.
    for (int i = 0; i < 1000; ++i) audio.advance(7ms);
    EXPECT_EQ(r.f32.size(), 2u * 308700u);
}

TEST_F(SimAudioManual, StreamsAtAnotherRateInTheDeviceRangeAreResampled) {
    const std::string wide = audio.add_device(
        {.id = "wide", .name = "Wide", .native = {48000, 1, SampleFormat::F32},
         .ranges = {{1, 8000, 96000, SampleFormat::F32}}});
    // One second is queued and half of it played, so the stream does not reach the end of the
    // sound and the constant must come through the conversion unchanged.
    ASSERT_TRUE(audio.feed(wide, std::vector<float>(48000, 0.3f)));
    Recorder r;
    auto stream = open(r, {16000, 1, SampleFormat::F32}, wide);
    audio.advance(500ms);
    EXPECT_NEAR(static_cast<double>(r.f32.size()), 8000.0, 2.0);
    for (float x : r.f32) ASSERT_NEAR(x, 0.3f, 1e-6);
}

TEST_F(SimAudioManual, OpeningChecksFormatAndCues) {
    Recorder r;
    struct Case {
        const char* what;
        StreamFormat format;
    };
    for (const Case& c : {Case{"unsupported rate", {44100, 1, SampleFormat::F32}},
                          Case{"unsupported channels", {48000, 2, SampleFormat::F32}},
                          Case{"unsupported sample type", {48000, 1, SampleFormat::I32}}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(audio.open_capture("mic", c.format, r.data(), r.error()));
    }
    EXPECT_FALSE(audio.open_capture("missing", {48000, 1, SampleFormat::F32}, r.data(), r.error()));

    ASSERT_TRUE(audio.fail_open(mic, "device busy"));
    auto refused = audio.open_capture(mic, {48000, 1, SampleFormat::F32}, r.data(), r.error());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "device busy");
    // Passing nullopt lifts the cue, so the open below succeeds and the failure comes from start()
    // alone: callers have to check both steps.
    ASSERT_TRUE(audio.fail_open(mic, std::nullopt));

    ASSERT_TRUE(audio.fail_start(mic, "cannot start"));
    auto built = audio.open_capture(mic, {48000, 1, SampleFormat::F32}, r.data(), r.error());
    ASSERT_TRUE(built);
    auto started = (*built)->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "cannot start");
}

TEST_F(SimAudioManual, BrokenStreamReportsOnceAndDeliversNoMore) {
    Recorder r;
    auto stream = open(r);
    audio.advance(10ms);
    ASSERT_TRUE(audio.break_streams(mic, "device unplugged"));
    audio.advance(10ms);
    audio.advance(10ms);
    EXPECT_EQ(r.errors, std::vector<std::string>{"device unplugged"});
    EXPECT_EQ(r.blocks, 1);
    EXPECT_EQ(audio.devices().front().running_streams, 0u);
}

TEST_F(SimAudioManual, RemovedDeviceDisconnectsItsStreams) {
    Recorder r;
    auto stream = open(r);
    audio.remove_device(mic);
    audio.advance(10ms);
    EXPECT_EQ(r.errors, std::vector<std::string>{"device disconnected"});
    EXPECT_FALSE(audio.input_device(mic));
    // Having no default device is a successful answer that holds nullopt, not an error, so value()
    // can be called on it.
    EXPECT_EQ(audio.default_input_device().value(), std::nullopt);
}

TEST_F(SimAudioManual, StalledDeviceDeliversNothingAndLosesNothing) {
    ASSERT_TRUE(audio.feed(mic, {0.75f}));
    Recorder r;
    auto stream = open(r);
    ASSERT_TRUE(audio.stall(mic, true));
    audio.advance(100ms);
    EXPECT_EQ(r.blocks, 0);
    ASSERT_TRUE(audio.stall(mic, false));
    audio.advance(10ms);
    ASSERT_FALSE(r.f32.empty());
    EXPECT_EQ(r.f32[0], 0.75f);
}

TEST_F(SimAudioManual, SilenceDropsWhatIsQueued) {
    ASSERT_TRUE(audio.feed(mic, std::vector<float>(480, 0.9f)));
    ASSERT_TRUE(audio.silence(mic));
    Recorder r;
    auto stream = open(r);
    audio.advance(10ms);
    for (float x : r.f32) ASSERT_EQ(x, 0.0f);
}

TEST_F(SimAudioManual, StoppedStreamGetsNoCallbackEvenFromInsideOne) {
    Recorder r;
    std::unique_ptr<CaptureStream> stream;
    int calls = 0;
    // The open() helper does not fit here, since the callback itself needs the stream. The
    // callback reads the variable when it runs, so the pointer has to be moved in before start();
    // a block arriving earlier would find it null.
    auto s = audio.open_capture(
        mic, {48000, 1, SampleFormat::F32},
        [&](const CaptureBlock&) {
            ++calls;
            stream->stop();  // from inside the callback: must not deadlock
        },
        r.error());
    ASSERT_TRUE(s);
    stream = std::move(*s);
    ASSERT_TRUE(stream->start());
    audio.advance(10ms);
    audio.advance(10ms);
    EXPECT_EQ(calls, 1);
    // A stop is final: this stream cannot be started again, so recording on means opening a new
    // one.
    EXPECT_FALSE(stream->start());
}

TEST_F(SimAudioManual, ListsDevicesWithTheDefaultMarked) {
    // No id is given, so one is made from the name, in lower case with a hyphen for the space.
    audio.add_device({.name = "USB Headset", .native = {16000, 1, SampleFormat::I16}});
    auto devices = audio.input_devices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_TRUE((*devices)[0].is_default);
    EXPECT_EQ((*devices)[1].id, "usb-headset");
    EXPECT_EQ((*devices)[1].description, "USB Headset");
    EXPECT_EQ((*devices)[1].default_format.sample_format, SampleFormat::I16);
    EXPECT_EQ(audio.default_input_device().value()->id, "mic");

    audio.fail_listing("enumeration failed");
    EXPECT_EQ(audio.input_devices().error(), "enumeration failed");
}

TEST(SimAudioRealtime, RunningStreamReceivesSoundWithoutBeingDriven) {
    SimAudio audio;  // real-time clock
    const std::string mic = audio.add_device({.name = "Mic"}, true);
    // Fed before the stream starts, the 960 samples, 20 ms at 48 kHz, wait in the queue and are
    // the first to arrive.
    ASSERT_TRUE(audio.feed(mic, std::vector<float>(960, 0.5f)));
    Collector<float> got;
    auto stream = audio.open_capture(
        mic, {48000, 1, SampleFormat::F32},
        [&](const CaptureBlock& b) {
            for (float x : b.f32) got.add(x);
        },
        nullptr);
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->start());
    EXPECT_TRUE(got.wait_until([](const auto& v) { return v.size() >= 960; }));
    (*stream)->stop();
    // Silence may follow the fed sound, so the list can be longer than 960; index 959 is the last
    // sample fed, not necessarily the last received.
    const auto seen = got.items();
    EXPECT_EQ(seen.front(), 0.5f);
    EXPECT_EQ(seen[959], 0.5f);
}

}  // namespace
}  // namespace brimvale::platform::sim
