#pragma once
// The set-up shared by the file-transcription tests: the headless shell with
// a tap on every event, fresh settings, a recogniser that records what it is
// given, a converter that records its arguments, and WAV files built byte by
// byte so each header field is under the test's control.

#include "app/app_handle.hpp"
#include "engine/dictation/services.hpp"
#include "engine/dictation/stage_contexts.hpp"
#include "engine/file_transcription/audio_converter.hpp"
#include "engine/file_transcription/file_transcription.hpp"
#include "engine/router/router.hpp"
#include "engine/transcription/recognition.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "shell/sim_shell.hpp"
#include "support/event_recorder.hpp"
#include "support/test_data_root.hpp"
#include "support/pipeline_fakes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::file_transcription::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using brimvale::test::SeenEvent;

// --- WAV bytes ---

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatMuLaw = 7;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}
inline void put_tag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// A RIFF/WAVE file with one format chunk and one data chunk. For the
// extensible format, `sub_format` is the tag inside its GUID.
inline std::vector<std::uint8_t> make_wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                                          std::uint16_t bits, const std::vector<std::uint8_t>& data,
                                          std::uint16_t sub_format = kFormatPcm) {
    const bool extensible = format == kFormatExtensible;
    std::vector<std::uint8_t> fmt;
    put16(fmt, format);
    put16(fmt, channels);
    put32(fmt, rate);
    const std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
    put32(fmt, rate * block);
    put16(fmt, block);
    put16(fmt, bits);
    if (extensible) {
        put16(fmt, 22);
        put16(fmt, bits);
        put32(fmt, channels == 1 ? 0x4 : 0x3);
        put16(fmt, sub_format);
        const std::uint8_t guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for (std::uint8_t b : guid_tail) fmt.push_back(b);
    }
    std::vector<std::uint8_t> out;
    put_tag(out, "RIFF");
    put32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, static_cast<std::uint32_t>(fmt.size()));
    out.insert(out.end(), fmt.begin(), fmt.end());
    put_tag(out, "data");
    put32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    for (auto s : samples) put16(out, static_cast<std::uint16_t>(s));
    return out;
}

inline std::vector<std::uint8_t> mono16k(std::size_t count, std::int16_t value = 8000) {
    return make_wav(kFormatPcm, 1, 16000, 16, pcm16(std::vector<std::int16_t>(count, value)));
}

inline void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// --- Fakes ---

// Records every run; by default "converts" by writing `output_wav` to the last
// argument, as the real program writes its output file.
class FakeConverter final : public AudioConverter {
public:
    tl::expected<ConverterExit, ConverterError> run(const std::string& program,
                                                    const std::vector<std::string>& args) override {
        {
            std::lock_guard hold(lock);
            calls.push_back({program, args});
        }
        if (!args.empty() && !output_wav.empty()) write_file(args.back(), output_wav);
        if (failure) return tl::unexpected(*failure);
        return exit;
    }

    struct Call {
        std::string program;
        std::vector<std::string> args;
    };
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<std::uint8_t> output_wav = mono16k(16000);
    ConverterExit exit;
    std::optional<ConverterError> failure;
};

class FileFixture : public ::testing::Test {
protected:
    // The services' model backend is the neutral one (nothing loaded) unless
    // a test hands its own, which must outlive the fixture.
    explicit FileFixture(residency::ModelBackend& models = brimvale::testing::neutral_model_backend()) : models_(models) {}

    residency::ModelBackend& models_;
    // The platform the services are built on: SetUp fills it with this
    // test's simulation, which it also installs for the code that still asks
    // for the installed platform.
    platform::Platform platform_;
    // The recognisers the file transcription shares with the dictation, and
    // its own converter (a fake) and LLM (none unless a test adds one).
    brimvale::testing::PipelineValues values_;
    dictation::Services services_ = brimvale::testing::neutral_pipeline_services(values_, audio::recorder(), models_,
                                                                              history::history_db(), platform_);
    // The table a test adds the file transcription's commands to.
    router::EngineHandlers handlers_;

    void SetUp() override {
        brimvale::testing::clear_data_root();
        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        auto simulated = platform::sim::make_sim_platform(nullptr, options);
        platform_ = *simulated;
        platform::install_platform(std::move(simulated));
        shell_ = shell::create_sim_shell();
        app::install_shell(shell_.get());
        tap_ = recorded_.attach(*shell_);
        settings_cache::reset_for_testing();
        dir_ = brimvale::testing::make_temp_dir("file-tx");
        converter_ = std::make_shared<FakeConverter>();
        services_.file_transcription = {converter_, nullptr};
        services_.recognisers.reload_service_model = [](service::Service, const SettingsSnapshot&) {};
        services_.recognisers.transcribe_with_service = [this](service::Service service, audio::SharedAudio samples, const SettingsSnapshot&) {
            std::lock_guard guard(recognised_lock_);
            recognised_service_ = service;
            recognised_samples_ = *samples;
            return recognition_;
        };
    }

    void TearDown() override {
        shell_->remove_event_tap(tap_);
        app::install_shell(nullptr);
        settings_cache::reset_for_testing();
    }

    static void set(const std::vector<std::pair<std::string, Json>>& values) {
        settings_cache::apply_setting_overrides(values);
    }

    fs::path file(const std::string& name, const std::vector<std::uint8_t>& bytes = mono16k(16000)) const {
        const fs::path path = dir_ / name;
        write_file(path, bytes);
        return path;
    }

    std::vector<SeenEvent> all_events() const { return recorded_.all(); }
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        for (auto& e : recorded_.named(name)) out.push_back(std::move(e.payload));
        return out;
    }
    std::vector<std::string> event_names() const { return recorded_.names(); }
    std::vector<float> recognised_samples() const {
        std::lock_guard guard(recognised_lock_);
        return recognised_samples_;
    }

    std::unique_ptr<shell::SimShell> shell_;
    std::uint64_t tap_ = 0;
    brimvale::test::EventRecorder recorded_;
    mutable std::mutex recognised_lock_;
    fs::path dir_;
    std::shared_ptr<FakeConverter> converter_;
    AppResult<recognition_result::TranscriptionResult> recognition_ =
        recognition_result::TranscriptionResult{"recognised text", Json::array(), "en"};
    service::Service recognised_service_ = service::Service::Unknown;
    std::vector<float> recognised_samples_;
};

// The display text of an error, or "<success>".
inline std::string error_text(const AppResult<Json>& result) {
    return result ? std::string("<success>") : result.error().display();
}

}  // namespace brimvale::engine::file_transcription::test
