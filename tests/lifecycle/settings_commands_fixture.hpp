#pragma once
// Common ground of the settings-command tests: the engine test fixture (a
// simulated platform and credential store, a headless shell whose events are
// recorded, an empty data folder) plus fake engine reactions, handed to the
// write commands, that record what the commands asked for.

#include "credentials/credential_store.hpp"
#include "engine/settings/settings_commands.hpp"
#include "engine/settings/settings_reactions.hpp"
#include "engine/settings/settings_schema.hpp"
#include "engine_core/engine_test_support.hpp"
#include "data/resource_path.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <vector>

namespace brimvale::testing {

class SettingsCommandTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        keyring::reset_keyring_warning_for_testing();
        engine::settings::reset_settings_schema_for_testing();
        hooks.init_engine = [this] {
            ++init_runs;
            if (init_failure_errno) {
                throw std::filesystem::filesystem_error(init_failure.value_or("init"), "/m/model.bin",
                                                        std::error_code(*init_failure_errno, std::generic_category()));
            }
            if (init_failure) throw std::runtime_error(*init_failure);
        };
        hooks.gpu_change_effect = [this](const std::string&, const std::string&, const std::string&) {
            return gpu_effect;
        };
        hooks.is_service_model_loaded = [this](const std::string&) { return model_loaded; };
        hooks.load_model = [this](const Json& params, std::function<void(AppResult<Json>)> done) {
            reloads.push_back(params.value("model_id", ""));
            done(Json::object());
        };
        hooks.spawn = [](std::function<void()> task) { task(); };
        set_settings(Json{{"language", "en"}, {"service", "whisper-cpp"}, {"model_size", "base"},
                          {"gpu_device", "auto"}, {"openai_api_key", ""}});
        events.clear();
    }
    void TearDown() override {
        engine::settings::reset_settings_schema_for_testing();
        EngineTest::TearDown();
    }

    static std::string settings_text() { return read_file(data_paths::settings_path()); }
    static std::string error_text(const AppResult<Json>& r) { return r ? std::string("<success>") : r.error().display(); }

    // What the write commands are handed to react with.
    engine::settings::ReactionHooks hooks;
    std::atomic<int> init_runs{0};
    std::optional<std::string> init_failure;
    std::optional<int> init_failure_errno;  // set: the init throws a file-system error of that number
    engine::inference::GpuChangeEffect gpu_effect = engine::inference::GpuChangeEffect::ReloadModel;
    bool model_loaded = true;
    std::vector<std::string> reloads;
};

}  // namespace brimvale::testing
