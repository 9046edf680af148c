/*
 * Turns the settings text and the colour resource into one LogPluginConfig, which install_logger
 * later uses to build the backend. configure_logging reads the settings file once and passes the
 * same text to the level and suppression parsers, so both describe the same contents. Each parser
 * parses its text afresh and falls back by itself, so a bad level does not discard a good
 * suppression list. configure_logging has to run first because its result is the argument of
 * install_logger.
 */
#include "startup/logging_setup.hpp"

#include "data/data_paths.hpp"
#include "platform/file_system.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace brimvale::logging {
namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can give for bytes above 127.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// Missing text, text that does not parse and valid JSON that is no object, such as [1], all end as
// nullopt. Callers can therefore look keys up at once without testing the type again.
std::optional<nlohmann::json> parse_object(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = settings_json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Through the bounded reader: settings.json may be a pipe, a device or far too
// large until the settings store sets it aside, and this read comes first.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = settings_cache::read_settings_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

LevelFilter logging_level_from_settings(const std::optional<std::string>& settings_text) {
    const auto settings = parse_object(settings_text);
    if (!settings) return LevelFilter::Info;
    auto it = settings->find("logging_level");
    if (it == settings->end() || !it->is_string()) return LevelFilter::Info;
    // "warning" becomes "WARNING" and gives Warn, while "off" matches no name below and ends as
    // Info.
    const std::string level = upper(it->get<std::string>());
    if (level == "TRACE") return LevelFilter::Trace;
    if (level == "DEBUG") return LevelFilter::Debug;
    if (level == "WARN" || level == "WARNING") return LevelFilter::Warn;
    if (level == "ERROR") return LevelFilter::Error;
    return LevelFilter::Info;
}

std::vector<std::string> suppressed_targets_from_settings(const std::optional<std::string>& settings_text) {
    std::vector<std::string> targets;
    const auto settings = parse_object(settings_text);
    if (!settings) return targets;
    auto it = settings->find("suppress_loggers");
    if (it == settings->end() || !it->is_array()) return targets;
    // Elements of another type are skipped one by one: ["a", 3, "b"] gives a and b. Duplicates are
    // kept.
    for (const auto& element : *it) {
        if (element.is_string()) targets.push_back(element.get<std::string>());
    }
    return targets;
}

LogColorConfig color_config_from_resource(const std::optional<std::string>& resource_text) {
    LogColorConfig config;
    const auto resource = parse_object(resource_text);
    if (!resource) return config;
    std::map<std::string, std::string> colors;
    if (auto levels = resource->find("level_colors"); levels != resource->end() && levels->is_object()) {
        for (const auto& [name, entry] : levels->items()) {
            if (!entry.is_object()) continue;
            auto ansi = entry.find("ansi");
            if (ansi == entry.end() || !ansi->is_string()) continue;
            // Names are stored in upper case, so "info" and "Info" share one entry and the one
            // visited later wins.
            colors[upper(name)] = ansi->get<std::string>();
        }
    }
    if (colors.empty()) return config;
    config.level_colors = std::move(colors);
    if (auto reset = resource->find("ansi_reset"); reset != resource->end() && reset->is_string()) {
        config.reset = reset->get<std::string>();
    }
    return config;
}

LogPluginConfig configure_logging() {
    LogPluginConfig config;
    const auto settings_text = read_text(data_paths::settings_path());
    config.default_level = logging_level_from_settings(settings_text);
    config.colors = color_config_from_resource(read_text(resolve_resource_path("logging_config.json")));

    config.logs_dir = data_paths::logs_dir();
    // A failure goes to stderr because the logger is built from this very value and does not exist
    // yet. The configuration keeps the folder path and start-up goes on.
    if (auto made = platform::file_system().create_directories(config.logs_dir); !made) {
        std::fprintf(stderr, "Warning: failed to create logs directory %s: %s\n", config.logs_dir.c_str(),
                     made.error().message().c_str());
    }

    config.target_levels.emplace_back(kWindowingTarget, LevelFilter::Warn);
    // Suppressed targets follow the windowing entry. If the settings name that target too, the
    // list holds it twice, first with Warn and then with Off.
    for (auto& target : suppressed_targets_from_settings(settings_text)) {
        config.target_levels.emplace_back(std::move(target), LevelFilter::Off);
    }
    return config;
}

void install_logger(const LogPluginConfig& config) {
    log::install_backend(std::make_shared<LogPlugin>(config, standard_outputs(config), process_log_environment()));
}

}  // namespace brimvale::logging
