// The Whisper recogniser on a real Vulkan device: Mesa's software renderer
// (lavapipe). ggml leaves a CPU-type Vulkan device out unless
// GGML_VK_VISIBLE_DEVICES names it, so this suite names it, as a user would,
// before anything loads ggml; the program itself never does. lavapipe is
// slow (pipelines are compiled on the CPU): the cases here are the few that
// prove the GPU path.
#include "engine/inference/ggml_backends.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/whisper/whisper_model.hpp"
#include "engine/whisper/whisper_transcribe.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include "../support/log_capture.hpp"
#include "../support/wav_samples.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace brimvale::engine::whisper;
using brimvale::SettingsSnapshot;
using brimvale::log::Level;
using brimvale::testing::LogCapture;
namespace engine = brimvale::engine;
namespace platform = brimvale::platform;
namespace settings_cache = brimvale::settings_cache;

// The software renderer's Vulkan loader index, when the machine has one.
std::optional<std::uint32_t> lavapipe_index() {
    auto adapters = platform::current_platform().gpu->adapters();
    if (!adapters) return std::nullopt;
    for (const auto& a : *adapters) {
        if (a.is_software()) return a.index;
    }
    return std::nullopt;
}

class LavapipeVisible : public ::testing::Environment {
public:
    void SetUp() override {
        if (const auto index = lavapipe_index()) {
            ::setenv("GGML_VK_VISIBLE_DEVICES", std::to_string(*index).c_str(), 1);
        }
        // What start-up does; the backends load at the first case's GPU query.
        engine::inference::prepare_gpu_environment();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LavapipeVisible);

std::vector<float> read_speech() { return brimvale::testing::read_wav_samples(BRIMVALE_SPEECH_WAV); }

class WhisperOnLavapipe : public ::testing::Test {
protected:
    void SetUp() override {
        if (engine::inference::ggml_gpu_devices().empty()) GTEST_SKIP() << "no lavapipe device for ggml on this machine";
        settings_cache::reset_for_testing();
    }
    void TearDown() override { settings_cache::reset_for_testing(); }

    // The slot this test loads into and recognises from, empty at the start.
    WhisperSlot slot_;

    std::string transcribe(const std::vector<float>& speech) {
        auto result = transcribe_whisper(slot_, std::make_shared<const std::vector<float>>(speech), false,
                                         INFERENCE_TIMEOUT, SettingsSnapshot::current());
        EXPECT_TRUE(result) << result.error().display();
        return result ? result->text : std::string();
    }
};

TEST_F(WhisperOnLavapipe, AutoWinsOnTheGpuAndGivesTheCpuText) {
    const auto listed = engine::inference::enumerate_gpus();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name.rfind("llvmpipe", 0), 0u) << listed[0].name;
    const auto speech = read_speech();
    ASSERT_GT(speech.size(), 16000u);

    LogCapture logs;
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    const std::string attempt = "Loading 'tiny-fixture' attempt 1/2: GPU '" + listed[0].name + "' (pinned)";
    EXPECT_EQ(logs.count(Level::Info, attempt), 1u);
    EXPECT_TRUE(logs.containing("Whisper attempt").empty());  // nothing failed
    EXPECT_TRUE(slot_.on_gpu());
    EXPECT_FALSE(slot_.gpu_fallback_reason());
    const std::string on_gpu = transcribe(speech);

    settings_cache::apply_setting_overrides({{"whisper_accelerator", "cpu"}});
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    EXPECT_FALSE(slot_.on_gpu());
    EXPECT_EQ(on_gpu, transcribe(speech));
    EXPECT_EQ(on_gpu, "Hello world.");
}

TEST_F(WhisperOnLavapipe, CpuAcceleratorNeverTouchesTheVulkanDevice) {
    settings_cache::apply_setting_overrides({{"whisper_accelerator", "cpu"}});
    LogCapture logs;
    ASSERT_TRUE(load_whisper_model(slot_, BRIMVALE_TINY_WHISPER_MODEL, "tiny-fixture"));
    ASSERT_TRUE(transcribe_whisper(slot_, std::make_shared<const std::vector<float>>(8000, 0.0f), false,
                                   INFERENCE_TIMEOUT, SettingsSnapshot::current()));
    EXPECT_EQ(logs.count(Level::Info, "Loading 'tiny-fixture' attempt 1/1: CPU"), 1u);
    EXPECT_FALSE(slot_.on_gpu());
    // whisper.cpp names the backend it sets up for a device ("using Vulkan0
    // backend"); with the CPU only there is none.
    EXPECT_TRUE(logs.containing("Vulkan0").empty());
    EXPECT_FALSE(logs.containing("no GPU found").empty());
}

}  // namespace
