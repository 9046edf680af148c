/*
 * Gives each engine test a clean process: SetUp empties the data folder, the settings cache, the
 * start-up notes and the recorder, installs a simulated platform and a headless shell, and resets
 * the active engine. A tap on that shell copies its events into an EventLog that the test queries.
 * FakeModelBackend answers the ModelBackend interface from maps and flags the test fills, and its
 * three load methods meet in one helper that records the id, runs a hook, then fails or fills the
 * slot. TearDown removes the tap before the shell is uninstalled.
 */
#pragma once
// Common ground of the engine start-up and model-residency tests: a
// simulated platform, a headless shell whose events are recorded, an empty
// data folder and settings cache, and a fake model backend whose files,
// slots and loaders a test sets up.

#include "app/app_handle.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/residency/model_loader.hpp"
#include "engine/residency/model_residency.hpp"
#include "engine/residency/model_unload.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "shell/sim_shell.hpp"
#include "data/startup_notes.hpp"
#include "support/log_capture.hpp"
#include "support/recorder_fakes.hpp"
#include "support/test_data_root.hpp"
#include "data/data_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Missing parent folders are created first, because opening a stream for writing does not make
// them. Binary mode keeps line ends as given.
inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Events the back end emitted, in order.
class EventLog {
public:
    // Events can arrive from a thread other than the test's, as when a started watcher unloads a
    // model, so the methods here all take the mutex.
    void add(const std::string& name, const Json& payload) {
        std::lock_guard lock(m_);
        events_.emplace_back(name, payload);
    }
    // Returns copies, so a caller can index the result without a lock while more events come in.
    std::vector<Json> payloads(const std::string& name) const {
        std::lock_guard lock(m_);
        std::vector<Json> out;
        for (const auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.first);
        return out;
    }
    void clear() {
        std::lock_guard lock(m_);
        events_.clear();
    }

private:
    // Mutable because the const readers lock it too.
    mutable std::mutex m_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Models "installed" by the test: id -> path. Loading one fills its slot.
// Its load guard runs on the system clock or on the clock given.
class FakeModelBackend : public engine::residency::ModelBackend {
public:
    FakeModelBackend() = default;
    explicit FakeModelBackend(engine::residency::EngineClock now_ms) : engine::residency::ModelBackend(std::move(now_ms)) {}

    std::map<std::string, fs::path> whisper_files;  // resolvable ids
    std::vector<fs::path> ggml_listing;             // list_ggml_model_files
    std::map<std::string, fs::path> parakeet_dirs;
    std::map<std::string, fs::path> gigaam_dirs;
    std::set<std::string> failing_loads;  // ids whose load fails
    std::map<std::string, std::uint64_t> catalog_sizes;
    std::optional<std::string> gpu_fallback;
    // Set by the test alone: loading a model or clearing a slot leaves it as it is.
    bool on_gpu = false;
    std::vector<std::string> loads;  // ids loaded, in order
    std::vector<engine::inference::EngineKind> transcribed;
    // When set, transcribe fails with this text, but only after noting the engine, so a failed
    // call still shows in transcribed.
    std::optional<std::string> transcribe_error;
    // Called without the slot lock held, so the hook may itself call loaded_model, clear_slot or
    // put_in_slot. While it runs, the id is already in loads but this load has not filled the slot
    // yet.
    std::function<void()> during_load;  // runs inside every load

    // The copy is made under the lock and stays valid when another thread clears or replaces the
    // slot afterwards.
    std::optional<engine::residency::LoadedModelInfo> loaded_model(engine::inference::EngineKind kind) override {
        std::lock_guard lock(m_);
        auto it = slots_.find(kind);
        if (it == slots_.end()) return std::nullopt;
        return it->second;
    }
    bool whisper_on_gpu() override { return on_gpu; }
    std::optional<std::string> whisper_gpu_fallback_reason() override { return gpu_fallback; }
    void clear_slot(engine::inference::EngineKind kind) override {
        std::lock_guard lock(m_);
        slots_.erase(kind);
    }
    // Fills a slot directly, without an entry in loads, the hook or a chance of failing, for tests
    // that need a model already in place. There is one slot per engine kind, so a second model of
    // that kind replaces the first.
    void put_in_slot(engine::inference::EngineKind kind, std::string id, fs::path path = {}) {
        std::lock_guard lock(m_);
        slots_[kind] = {std::move(id), std::move(path)};
    }

    // An id missing from the map gives nullopt. The settings snapshot is ignored in all three
    // resolvers, so settings cannot change which path is found.
    std::optional<fs::path> resolve_whisper_model_path(const std::string& id, const SettingsSnapshot&) override {
        return find(whisper_files, id);
    }
    std::optional<fs::path> resolve_parakeet_model_dir(const std::string& id, const SettingsSnapshot&) override {
        return find(parakeet_dirs, id);
    }
    std::optional<fs::path> resolve_gigaam_model_dir(const std::string& id, const SettingsSnapshot&) override {
        return find(gigaam_dirs, id);
    }
    std::vector<fs::path> list_ggml_model_files() override { return ggml_listing; }
    fs::path engine_models_dir(const std::string& engine) override { return data_root() / "models" / engine; }
    // The checks always pass; a bad model is set up through failing_loads, which makes the load
    // itself fail.
    AppResult<void> check_whisper_model_file(const fs::path&) override { return {}; }
    AppResult<void> check_parakeet_model_dir(const fs::path&) override { return {}; }
    AppResult<void> check_gigaam_model_dir(const fs::path&) override { return {}; }
    std::optional<std::uint64_t> whisper_catalog_size(const std::string& id) override {
        auto it = catalog_sizes.find(id);
        if (it == catalog_sizes.end()) return std::nullopt;
        return it->second;
    }

    AppResult<void> load_whisper_model(const fs::path& path, const std::string& id, const SettingsSnapshot&) override {
        return load(engine::inference::EngineKind::Whisper, id, path);
    }
    // The string before the id is ignored here, while load_gigaam_model ignores the one after it.
    // Mixing them up would record the wrong string as the model's id.
    AppResult<void> load_parakeet_model(const fs::path& dir, const std::string&, const std::string& id,
                                        const SettingsSnapshot&) override {
        return load(engine::inference::EngineKind::Parakeet, id, dir);
    }
    AppResult<void> load_gigaam_model(const fs::path& dir, const std::string& id, const std::string&,
                                      const SettingsSnapshot&) override {
        return load(engine::inference::EngineKind::GigaAM, id, dir);
    }
    // Any length other than 16000 samples is refused before the engine is noted, so such a call
    // leaves no trace in transcribed.
    tl::expected<void, std::string> transcribe(engine::inference::EngineKind kind, const std::vector<float>& samples) override {
        if (samples.size() != 16000) return tl::unexpected(std::string("wrong sample count"));
        transcribed.push_back(kind);
        if (transcribe_error) return tl::unexpected(*transcribe_error);
        return {};
    }

private:
    static std::optional<fs::path> find(const std::map<std::string, fs::path>& m, const std::string& id) {
        auto it = m.find(id);
        if (it == m.end()) return std::nullopt;
        return it->second;
    }
    // A failed load appears in loads yet leaves the slot as it was: with "base" loaded and "small"
    // in failing_loads, loading "small" adds it to loads while the slot still holds "base".
    AppResult<void> load(engine::inference::EngineKind kind, const std::string& id, const fs::path& path) {
        {
            // Released before the hook and before put_in_slot, which locks the same non-recursive
            // mutex.
            std::lock_guard lock(m_);
            loads.push_back(id);
        }
        if (during_load) during_load();
        if (failing_loads.contains(id)) return tl::unexpected(AppError(AppErrorKind::ModelLoad, "corrupt model " + id));
        put_in_slot(kind, id, path);
        return {};
    }

    // Guards slots_ and the additions to loads. The other fields are read without it, so they have
    // to be set before another thread uses the backend.
    std::mutex m_;
    std::map<engine::inference::EngineKind, engine::residency::LoadedModelInfo> slots_;
};

class EngineTest : public ::testing::Test {
protected:
    // Also used to start a table row afresh (after TearDown).
    void SetUp() override {
        events.clear();
        clear_data_root();
        settings_cache::reset_for_testing();
        startup_notes::reset_startup_notes_for_testing();
        platform::install_platform(platform::sim::make_sim_platform(&sim, {false, false}));
        shell = shell::create_sim_shell();
        // The app gets a bare pointer while the fixture keeps ownership, so the shell must live
        // until TearDown installs null.
        app::install_shell(shell.get());
        tap = shell->add_event_tap([this](const std::string& name, const Json& payload) { events.add(name, payload); });
        // A fresh backend: no load guard, queue or inference count of an
        // earlier test is left.
        backend = std::make_shared<FakeModelBackend>();
        // The recorder and the active engine are process-wide, so what an earlier test left in
        // them would carry over.
        engine::audio::recorder().reset();
        engine::inference::set_active_engine(engine::inference::EngineKind::Whisper);
    }
    void TearDown() override {
        shell->remove_event_tap(tap);
        app::install_shell(nullptr);
        settings_cache::reset_for_testing();
    }

    // Writes settings.json and loads it into the cache.
    static void set_settings(const Json& settings) {
        // The file goes first because the reload reads it. It is replaced whole, so keys of an
        // earlier call do not linger.
        write_file(data_paths::settings_path(), settings.dump(2));
        settings_cache::reload_settings_cache();
    }
    // A missing file reads as empty text, on which the parse throws and the test fails.
    static Json settings_on_disk() { return Json::parse(read_file(data_paths::settings_path())); }

    std::shared_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<shell::SimShell> shell;
    std::uint64_t tap = 0;
    EventLog events;
    std::shared_ptr<FakeModelBackend> backend;
};

}  // namespace brimvale::testing
