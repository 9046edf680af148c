/*
 * Replaces settings values that fall outside two fixed tables, one of allowed strings and one of
 * on/off keys. repair_settings_values walks the string table and then the boolean table, changing
 * the given JSON in place and logging each replacement. Each replacement string is itself in its
 * allowed list, so a second run changes nothing.
 */
#include "engine/settings/value_repair.hpp"

#include "log/log.hpp"
#include "settings/settings_json.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace brimvale::engine::settings {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::settings";

// The initializer_list does not own its strings' array, which lives as long as the entry it was
// written in. Keep entries in the static table.
struct EnumSetting {
    std::string_view key;
    std::initializer_list<std::string_view> allowed;
    std::string_view replacement;
};

// Repaired in this order.
const EnumSetting kEnumSettings[] = {
    {"service", {"whisper-cpp", "parakeet", "gigaam", "openai", "yandex", "remote-server"}, "whisper-cpp"},
    {"whisper_accelerator", {"auto", "cpu", "gpu"}, "auto"},
    {"ort_accelerator", {"auto", "cpu", "directml", "cuda"}, "auto"},
    {"llm_provider",
     {"openai", "anthropic", "google", "deepseek", "openrouter", "ollama", "lmstudio", "custom", "local"},
     "ollama"},
    {"llm_custom_protocol", {"openai", "anthropic"}, "openai"},
    {"llm_model_strategy", {"configured", "loaded"}, "configured"},
};

struct BoolSetting {
    std::string_view key;
    bool replacement;
};

const BoolSetting kBoolSettings[] = {
    {"auto_insert", true},
    {"voice_commands_enabled", false},
    {"updater_auto_check_enabled", true},
};

}  // namespace

void repair_settings_values(nlohmann::json& settings) {
    if (!settings.is_object()) return;
    for (const auto& setting : kEnumSettings) {
        auto it = settings.find(setting.key);
        if (it == settings.end() || !it->is_string()) continue;
        // Refers to the string inside the settings, so the warning must be logged before the
        // assignment overwrites it.
        const auto& value = it->get_ref<const std::string&>();
        if (std::find(setting.allowed.begin(), setting.allowed.end(), value) != setting.allowed.end()) continue;
        log::warn(kLogTarget, "settings: invalid value for '{}': {}, resetting to default ({})", setting.key,
                  settings_json::quoted(value), settings_json::quoted(setting.replacement));
        *it = std::string(setting.replacement);
    }
    for (const auto& setting : kBoolSettings) {
        auto it = settings.find(setting.key);
        // Nothing is converted: the string "false" under auto_insert becomes true, its
        // replacement.
        if (it == settings.end() || it->is_boolean()) continue;
        log::warn(kLogTarget, "settings: '{}' is not boolean, resetting to default ({})", setting.key,
                  setting.replacement);
        *it = setting.replacement;
    }
}

}  // namespace brimvale::engine::settings
