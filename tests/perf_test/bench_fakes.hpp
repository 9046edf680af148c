#pragma once
// The performance test over fakes: a model residency whose loads follow the
// `model_size` setting (with the auto-load's fall-back to another installed
// model), a recogniser with scripted texts, errors and durations on a clock
// it advances, a simulated GPU list, and events recorded in order. Tasks the
// test spawns run on threads of their own, joined at the end.

#include "runtime/bench_state.hpp"
#include "data/data_paths.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "perf_test/bench_services.hpp"
#include "settings/settings_cache.hpp"
#include "support/eventually.hpp"
#include "support/test_data_root.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// One scripted recognition: a text after `ms`, or an error text.
struct ScriptedRun {
    std::uint64_t ms = 0;
    std::optional<std::string> text;
    std::string error;
    bool throws = false;
};

class FakeBench {
public:
    // Runs `f` under the fake's lock and answers its result.
    template <typename F>
    auto locked(F&& f) -> decltype(f()) {
        std::lock_guard lock(mutex_);
        return f();
    }

    // Engine side, all under one lock.
    std::set<std::string> installed = {"base"};
    std::set<std::string> load_throws;
    std::optional<std::string> slot;
    std::vector<std::string> loads;  // model_size at each auto-load
    bool persisted_another_model = false;
    std::deque<ScriptedRun> runs;
    std::vector<Json> run_settings;  // {transcribe_language, language, whisper_accelerator, model_size} per run
    std::size_t warmups = 0;
    std::vector<engine::inference::GpuDevice> gpus;
    // Where the loaded model runs, as the engine reports it (nothing: not known).
    std::optional<bool> on_gpu;
    bool audio_idle = true;
    bool loading = false;
    std::chrono::milliseconds child_timeout{perf_test::kChildTimeout};
    std::optional<fs::path> exe;
    fs::path temp;
    std::optional<fs::path> model_file = fs::path("/models/ggml-base.bin");

    perf_test::BenchServices services() {
        perf_test::BenchServices s;
        s.audio_idle = [this] { return locked([&] { return audio_idle; }); };
        s.model_load_in_progress = [this] { return locked([&] { return loading; }); };
        s.unload_active_model = [this] { locked([&] { slot.reset(); }); };
        s.autoload_active_model = [this] {
            const auto wanted = settings_cache::get_str("model_size", "");
            std::lock_guard lock(mutex_);
            loads.push_back(wanted);
            if (load_throws.contains(wanted)) throw std::runtime_error("load crashed");
            if (installed.contains(wanted)) {
                slot = wanted;
            } else if (!installed.empty()) {
                // The real auto-load loads another installed model and stores it.
                slot = *installed.begin();
                persisted_another_model = true;
            }
        };
        s.is_active_model_loaded = [this] { return locked([&] { return slot.has_value(); }); };
        s.active_model_id = [this] { return locked([&] { return slot; }); };
        s.model_files_installed = [this](const std::string& id) { return locked([&] { return installed.contains(id); }); };
        s.warmup_active_model = [this] { locked([&] { ++warmups; }); };
        s.transcribe = [this](service::Service, engine::audio::SharedAudio audio, const SettingsSnapshot& config)
            -> AppResult<engine::recognition_result::TranscriptionResult> {
            std::lock_guard lock(mutex_);
            run_settings.push_back(Json{{"transcribe_language", config.get_str("transcribe_language", "")},
                                        {"language", config.get_str("language", "")},
                                        {"whisper_accelerator", config.get_str("whisper_accelerator", "")},
                                        {"samples", audio ? audio->size() : 0}});
            if (runs.empty()) return engine::recognition_result::TranscriptionResult{"hello world", Json::array(), "en"};
            const ScriptedRun run = runs.front();
            runs.pop_front();
            now_ += std::chrono::milliseconds(run.ms);
            if (run.throws) throw std::runtime_error("recogniser crashed");
            if (run.text) return engine::recognition_result::TranscriptionResult{*run.text, Json::array(), "en"};
            return tl::unexpected(AppError::transcription(run.error));
        };
        s.enumerate_gpus = [this] { return locked([&] { return gpus; }); };
        s.active_model_on_gpu = [this] { return locked([&] { return on_gpu; }); };
        s.resolve_whisper_model_path = [this](const std::string&) { return locked([&] { return model_file; }); };
        s.resolve_whisper_flash_attn = [](std::uint32_t) { return false; };
        s.executable_path = [this] { return exe; };
        s.temp_dir = [this] { return temp; };
        s.run_child = platform::run_captured;
        s.child_timeout = child_timeout;
        s.read_file = [](const fs::path& path) -> tl::expected<std::vector<std::uint8_t>, std::string> {
            std::ifstream in(path, std::ios::binary);
            if (!in) return tl::unexpected(std::string("No such file or directory"));
            return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
        };
        s.recordings_dir = [] { return data_paths::recordings_dir(); };
        s.emit = [this](const std::string& event, const Json& payload) {
            locked([&] { events_.emplace_back(event, payload); });
        };
        s.now = [this] { return locked([&] { return std::chrono::nanoseconds(now_); }); };
        s.spawn = [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([task = std::move(task)] {
                try {
                    task();
                } catch (...) {
                    // The runtime logs and drops a task that throws.
                }
            });
        };
        return s;
    }

    // The services the commands are handed, built from the fields as they
    // are now.
    void wire() { wired = services(); }
    perf_test::BenchServices wired;

    std::vector<std::pair<std::string, Json>> events() {
        return locked([&] { return events_; });
    }
    std::vector<Json> named(const std::string& name) {
        std::vector<Json> out;
        for (const auto& [event, payload] : events())
            if (event == name) out.push_back(payload);
        return out;
    }
    // Waits until the event was emitted `count` times.
    bool wait_for(const std::string& name, std::size_t count = 1) {
        return test::eventually([&] { return named(name).size() >= count; });
    }
    // The progress events of one item as "stage/percent".
    std::vector<std::string> stages_of(const std::string& label) {
        std::vector<std::string> out;
        for (const auto& p : named("bv:perf_test_progress"))
            if (p["device_label"] == label)
                out.push_back(p["stage"].get<std::string>() + "/" + std::to_string(p["percent"].get<int>()));
        return out;
    }

    void join() {
        for (;;) {
            std::vector<std::thread> taken;
            {
                std::lock_guard lock(mutex_);
                taken.swap(threads_);
            }
            if (taken.empty()) return;
            for (auto& t : taken) t.join();
        }
    }

private:
    std::mutex mutex_;
    std::chrono::nanoseconds now_{0};
    std::vector<std::pair<std::string, Json>> events_;
    std::vector<std::thread> threads_;
};

// A settings.json of the user's own choices, loaded into the cache.
inline void write_user_settings(const Json& settings) {
    fs::create_directories(data_paths::settings_path().parent_path());
    std::ofstream(data_paths::settings_path(), std::ios::trunc) << settings.dump(2);
    settings_cache::reload_settings_cache();
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BenchTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_cache::reset_for_testing();
        clear_data_root();
        write_user_settings(user_settings_);
        fake_.temp = make_temp_dir("bench-temp");
        fake_.wire();
    }
    void TearDown() override {
        fake_.join();
        settings_cache::reset_for_testing();
    }

    Json user_settings_ = {{"model_size", "base"},        {"service", "whisper-cpp"}, {"language", "ru"},
                           {"transcribe_language", "ru"}, {"custom_words", "Brimvale"}, {"whisper_accelerator", "auto"},
                           {"gpu_device", "auto"}};
    // The state the test's commands run and cancel on; its tasks end in
    // TearDown, before it goes.
    runtime::BenchState bench_;
    FakeBench fake_;
};

}  // namespace brimvale::testing
