// Device selection and capture streams on the simulated devices.
#include "audio_fixture.hpp"

#include "engine/audio/capture.hpp"

#include <cstddef>
#include <new>

namespace brimvale::engine::audio::test {
namespace {

using platform::SampleFormat;
using platform::sim::SimInputDeviceSpec;
using testing::LogCapture;

// A device layer that hands its callbacks to the test, for sample values the
// simulation cannot produce.
class CallbackDevices : public platform::AudioDevices {
public:
    // The test using this layer hands start_capture a finished device, so listing and lookup have
    // nothing to offer and answer empty or fail.
    platform::Result<std::vector<platform::InputDevice>> input_devices() override { return std::vector<platform::InputDevice>{}; }
    platform::Result<std::optional<platform::InputDevice>> default_input_device() override {
        return std::optional<platform::InputDevice>{};
    }
    platform::Result<platform::InputDevice> input_device(std::string_view) override { return platform::fail("none"); }
    platform::Result<std::vector<platform::FormatRange>> supported_input_formats(std::string_view) override {
        return std::vector<platform::FormatRange>{};
    }
    platform::Result<std::unique_ptr<platform::CaptureStream>> open_capture(std::string_view, const platform::StreamFormat&,
                                                                          platform::CaptureDataCallback on_data,
                                                                          platform::CaptureErrorCallback on_error) override {
        // Kept in public members so that a test can call them as the device would. They are empty
        // until a capture is opened, and a second opening replaces those of the first.
        data = std::move(on_data);
        error = std::move(on_error);
        // Starting succeeds and produces nothing: samples flow only when the test calls data
        // itself.
        struct Stream : platform::CaptureStream {
            platform::Result<void> start() override { return {}; }
            void stop() override {}
        };
        return std::unique_ptr<platform::CaptureStream>(std::make_unique<Stream>());
    }
    platform::CaptureDataCallback data;
    platform::CaptureErrorCallback error;
};

class CaptureTest : public AudioFixture {
protected:
    // Asks without a name, which means the default device, and goes through the shared memory_, so
    // a second call within a test may be answered from what the first one found.
    FoundInputDevice default_mic() {
        auto found = memory_.find(devices(), std::nullopt);
        EXPECT_TRUE(found) << found.error();
        return *found;
    }

    // The device memory the lookups of a test go through: a fresh one each test.
    InputDeviceMemory memory_;
};

TEST_F(CaptureTest, SixteenBitSamplesAreScaledBy32767) {
    CallbackDevices fake;
    // The sending end is moved into start_capture; the test keeps the receiving end to see what
    // the callback delivers.
    auto [tx, rx] = make_chunk_channel();
    platform::InputDevice device{"x", "X", "X", true, {48000, 1, SampleFormat::I16}};
    auto started = start_capture(fake, device, {1, 48000, std::nullopt}, SampleFormat::I16, std::move(tx));
    ASSERT_TRUE(started) << started.error();
    const std::int16_t values[] = {32767, 0, -32768};
    platform::CaptureBlock block;
    // Only the 16-bit view is filled, matching the I16 format the stream was opened with.
    block.i16 = values;
    // Runs the callback on the test's own thread, so the chunk is already queued when try_recv
    // looks for it.
    fake.data(block);
    auto chunk = rx.try_recv();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->size(), 3u);
    EXPECT_FLOAT_EQ((*chunk)[0], 1.0f);
    EXPECT_FLOAT_EQ((*chunk)[1], 0.0f);
    // Dividing by 32767 maps the highest sample to exactly 1.0, which puts the lowest slightly
    // past -1, at about -1.00003. It is passed on unclamped.
    EXPECT_FLOAT_EQ((*chunk)[2], -32768.0f / 32767.0f);
}

TEST_F(CaptureTest, StereoBlocksArriveInterleaved) {
    // Added as the default device, so that default_mic finds it instead of the fixture's
    // microphone.
    sim_->audio->add_device({"", "Stereo", "", {48000, 2, SampleFormat::F32}, {}}, true);
    auto found = default_mic();
    EXPECT_EQ(found.config.channels, 2);
    auto [tx, rx] = make_chunk_channel();
    auto started = start_capture(devices(), found.device, found.config, found.format, std::move(tx));
    ASSERT_TRUE(started) << started.error();
    play_blocks(1);
    auto chunk = rx.try_recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 960u);  // 480 frames × 2 channels
}

TEST_F(CaptureTest, FullChannelDropsAndCountsWithoutStoppingTheDevice) {
    auto found = default_mic();
    auto [tx, rx] = make_chunk_channel();
    // Shared with the capture callback, which counts into it while the test reads it.
    auto dropped = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto started = start_capture(devices(), found.device, found.config, found.format, std::move(tx), dropped);
    ASSERT_TRUE(started) << started.error();
    // Nobody receives meanwhile, so the channel fills up to its 200 chunks and the other 5 are
    // dropped. The callback must not block on a full channel, or this call would never return.
    play_blocks(205);
    EXPECT_EQ(rx.size(), kAudioChunkChannelCapacity);
    EXPECT_EQ(dropped->load(), 5u);
    // Room again: delivery goes on.
    rx.try_recv();
    // One chunk was taken out and one comes in: the channel is full again and the drop count stays
    // at 5.
    play_blocks(1);
    EXPECT_EQ(rx.size(), kAudioChunkChannelCapacity);
    EXPECT_EQ(dropped->load(), 5u);
    // A receiver that is gone: every chunk counts as dropped.
    rx.close();
    play_blocks(3);
    // The three blocks after closing add to the earlier count: 5 + 3 = 8.
    EXPECT_EQ(dropped->load(), 8u);
}

TEST_F(CaptureTest, StreamErrorsAreLoggedAndQueued) {
    LogCapture logs;
    auto found = default_mic();
    auto [tx, rx] = make_chunk_channel();
    auto started = start_capture(devices(), found.device, found.config, found.format, std::move(tx));
    ASSERT_TRUE(started);
    ASSERT_TRUE(sim_->audio->break_streams(mic_, "device unplugged"));
    play_blocks(1);
    // The queue carries the device's bare message for the owner of the capture, while the log line
    // puts a prefix before it.
    EXPECT_EQ(started->errors.try_recv(), std::optional<std::string>("device unplugged"));
    EXPECT_EQ(logs.count(log::Level::Error, "Audio stream error: device unplugged"), 1u);
}

TEST_F(CaptureTest, OpenFailuresCarryTheirStep) {
    // Looked up once before any failure is set, so that the errors below come from opening the
    // capture and not from finding the device.
    auto found = default_mic();
    {
        auto [tx, rx] = make_chunk_channel();
        // The sample format is passed separately from the config, so an unsupported one can be
        // requested of a device that is otherwise usable.
        auto r = start_capture(devices(), found.device, found.config, SampleFormat::I32, std::move(tx));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Unsupported sample format: i32");
    }
    ASSERT_TRUE(sim_->audio->fail_open(mic_, "busy"));
    {
        // Each attempt needs a new channel, since the sender was moved into the previous call.
        auto [tx, rx] = make_chunk_channel();
        auto r = start_capture(devices(), found.device, found.config, found.format, std::move(tx));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Failed to build input stream: busy");
    }
    // Clears the opening failure set above. With it still in place the attempt would end at
    // \"busy\" and never reach the start.
    ASSERT_TRUE(sim_->audio->fail_open(mic_, std::nullopt));
    ASSERT_TRUE(sim_->audio->fail_start(mic_, "refused"));
    {
        auto [tx, rx] = make_chunk_channel();
        auto r = start_capture(devices(), found.device, found.config, found.format, std::move(tx));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Failed to start audio stream: refused");
    }
}

TEST_F(CaptureTest, RepeatedRequestUsesTheCacheUntilTheNameChanges) {
    LogCapture logs;
    default_mic();
    default_mic();
    // The first lookup scans and the second is answered from memory, hence exactly one such line.
    EXPECT_EQ(logs.count(log::Level::Debug, "[PERF] Using cached audio device: "), 1u);
    // From here on a scan must fail, which tells a remembered answer from a fresh one.
    sim_->audio->fail_listing("listing is broken");
    // Cached: no enumeration needed.
    EXPECT_TRUE(memory_.find(devices(), std::nullopt));
    // Another name: a scan, which now fails.
    auto named = memory_.find(devices(), std::string("Simulated Microphone"));
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "Failed to enumerate input devices: listing is broken");
}

TEST_F(CaptureTest, EachMemoryRemembersOnlyWhatItFound) {
    LogCapture logs;
    default_mic();
    InputDeviceMemory other;
    // Succeeds by scanning, although memory_ already knows the default: what is found belongs to
    // one InputDeviceMemory and is not shared globally.
    ASSERT_TRUE(other.find(devices(), std::nullopt));
    EXPECT_EQ(logs.count(log::Level::Debug, "[PERF] Using cached audio device: "), 0u) << "the other memory scanned";
    // Clears only this object, so the default_mic call after it still hits memory_ and logs the
    // single cached line.
    other.forget();
    default_mic();
    EXPECT_EQ(logs.count(log::Level::Debug, "[PERF] Using cached audio device: "), 1u) << "forgetting was the other's";
}

TEST_F(CaptureTest, CachedDeviceThatVanishedIsScannedAgain) {
    LogCapture logs;
    const std::string other = sim_->audio->add_device({"", "Desk Mic", "", {44100, 1, SampleFormat::F32}, {}}, true);
    // Checks the premise and at the same time fills memory_ with the device that is about to
    // vanish.
    ASSERT_EQ(default_mic().device.id, other);
    sim_->audio->remove_device(other);
    // Names the remaining microphone as default, so that the new scan has something to find.
    sim_->audio->set_default(mic_);
    EXPECT_EQ(default_mic().device.id, mic_);
    EXPECT_EQ(logs.count(log::Level::Debug, "Cached device no longer valid, re-scanning"), 1u);
}

// A device layer built where a destroyed one lived is another layer: the
// memory scans it rather than answer what it found on the old one, even for
// a device under the same id.
TEST_F(CaptureTest, NewDeviceLayerAtAFreedLayersAddressIsScannedAgain) {
    using platform::sim::SimAudio;
    // Raw storage, suitably aligned, lets both layers be built at the very same address; two
    // ordinary allocations would not guarantee that.
    alignas(SimAudio) std::byte storage[sizeof(SimAudio)];
    SimInputDeviceSpec desk{"desk", "Desk Mic", "", {44100, 1, SampleFormat::F32}, {}};
    auto* old_layer = new (storage) SimAudio(platform::sim::SimAudioOptions{false});
    old_layer->add_device(desk, true);
    // Fills memory_ from the first layer. The result is only checked after the layer has been
    // destroyed.
    const auto first = memory_.find(*old_layer, std::nullopt);
    // An object made by placement new needs its destructor called by hand. It comes before the
    // assertions because a failed ASSERT returns from the test at once and would skip it.
    old_layer->~SimAudio();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->config.sample_rate, 44100u);

    // The id stays \"desk\" while rate and format change, so an answer remembered from the old
    // layer would show up as 44100 instead of 16000.
    desk.native = {16000, 1, SampleFormat::I16};
    auto* new_layer = new (storage) SimAudio(platform::sim::SimAudioOptions{false});
    new_layer->add_device(desk, true);
    LogCapture logs;
    const auto found = memory_.find(*new_layer, std::nullopt);
    new_layer->~SimAudio();
    // Guards the premise: with different addresses the test would pass without proving anything.
    ASSERT_EQ(static_cast<void*>(new_layer), static_cast<void*>(old_layer)) << "the same address";
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->config.sample_rate, 16000u);
    EXPECT_EQ(found->format, SampleFormat::I16);
    EXPECT_EQ(logs.count(log::Level::Debug, "[PERF] Using cached audio device: "), 0u);
}

TEST_F(CaptureTest, NamesMatchDisplayOrDescriptionExactly) {
    // Not made the default, so the device can only be reached by its name; the fixture's
    // microphone stays the fallback.
    sim_->audio->add_device({"usb", "USB Headset", "alsa_input.usb-headset", {16000, 1, SampleFormat::I16}, {}});
    struct Case {
        std::string requested;
        std::string want_id;
        bool fallback;
    };
    // Either the display name or the description will do, but letter case counts: \"usb headset\"
    // matches neither and ends at the default microphone with a warning.
    const std::vector<Case> cases = {
        {"USB Headset", "usb", false},
        {"alsa_input.usb-headset", "usb", false},
        {"usb headset", mic_, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        LogCapture logs;
        // A new memory for each case forces a scan, and with it the warning that the case looks
        // for.
        InputDeviceMemory memory;
        auto found = memory.find(devices(), c.requested);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->device.id, c.want_id);
        EXPECT_EQ(logs.count(log::Level::Warn, "Saved device '" + c.requested + "' not found, falling back to default input"),
                  c.fallback ? 1u : 0u);
    }
    EXPECT_EQ(memory_.find(devices(), std::string("USB Headset"))->format, SampleFormat::I16);
}

TEST_F(CaptureTest, VirtualDefaultGivesWayToARealMicrophone) {
    EXPECT_TRUE(is_virtual_input_name("CABLE Output (VB-Audio Virtual Cable)"));
    EXPECT_TRUE(is_virtual_input_name("Стерео микшер (Realtek)"));
    // Case is ignored for Cyrillic as well, which folding only the ASCII letters would not
    // achieve.
    EXPECT_TRUE(is_virtual_input_name("СТЕРЕО МИКШЕР"));
    EXPECT_FALSE(is_virtual_input_name("Built-in Audio Analog Stereo"));

    // Takes away the only real microphone, so that the choice is first made among virtual devices
    // alone.
    sim_->audio->remove_device(mic_);
    const std::string cable = sim_->audio->add_device({"", "Cable OUTPUT", "", {48000, 1, SampleFormat::F32}, {}}, true);
    const std::string droid = sim_->audio->add_device({"", "DroidCam Audio", "", {48000, 1, SampleFormat::F32}, {}});
    ASSERT_EQ(pick_default_input_device(devices())->id, cable);  // every device is virtual: the default stays
    const std::string real = sim_->audio->add_device({"", "Headset Mic", "", {48000, 1, SampleFormat::F32}, {}});
    // The default is still the cable: a real device is preferred even though it was added last and
    // never marked as default.
    EXPECT_EQ(pick_default_input_device(devices())->id, real);
    EXPECT_EQ(default_input_device_name(devices()), std::optional<std::string>("Headset Mic"));
    (void)droid;
}

TEST_F(CaptureTest, RequestedSampleRateOnlyWhenADeviceRangeFits) {
    sim_->audio->remove_device(mic_);
    // The device runs at 44100 by default but accepts 8000 to 192000, which leaves room for both a
    // rate that fits and one that does not.
    sim_->audio->add_device({"", "Ranged", "", {44100, 1, SampleFormat::F32}, {{1, 8000, 192000, SampleFormat::F32}}}, true);
    struct Case {
        std::uint64_t setting;
        std::uint32_t rate;
        const char* line;
    };
    // 0 means that no rate is requested. 48000 lies within the range and is used. 1000000 is first
    // capped to 384000, as the log line shows, and that is still above 192000, so the device keeps
    // its 44100.
    const std::vector<Case> cases = {
        {0, 44100, nullptr},
        {48000, 48000, "Using requested sample rate: 48000Hz (device default: 44100Hz)"},
        {1000000, 44100, "Requested sample rate 384000Hz not supported by device, using default 44100Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        LogCapture logs;
        // A new memory makes each case scan the device under its own setting rather than reuse the
        // config found for the case before.
        InputDeviceMemory memory;
        set({{"sample_rate", c.setting}});
        auto found = memory.find(devices(), std::nullopt);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->config.sample_rate, c.rate);
        EXPECT_EQ(found->config.channels, 1);
        if (c.line) {
            EXPECT_EQ(logs.containing(c.line).size(), 1u);
        } else {
            // With no rate requested nothing is decided, so nothing may be logged about it.
            EXPECT_TRUE(logs.containing("sample rate").empty());
        }
    }
}

TEST_F(CaptureTest, NoCaptureDeviceAtAll) {
    sim_->audio->remove_device(mic_);
    auto found = memory_.find(devices(), std::nullopt);
    ASSERT_FALSE(found);
    // With no device to fall back on, the lookup reports an error instead of returning an empty
    // device.
    EXPECT_EQ(found.error(), "No default input device available");
}

TEST_F(CaptureTest, StandInForAMissingDeviceIsNotRememberedUnderItsName) {
    // No such device exists yet, so the default microphone stands in for it.
    ASSERT_EQ(memory_.find(devices(), std::string("Desk Mic"))->device.id, mic_);
    const std::string desk = sim_->audio->add_device({"", "Desk Mic", "", {48000, 1, SampleFormat::F32}, {}});
    EXPECT_EQ(memory_.find(devices(), std::string("Desk Mic"))->device.id, desk);
}

}  // namespace
}  // namespace brimvale::engine::audio::test
