#pragma once
// The logger's configuration, read once at start-up before the logger exists:
// the level and suppressed targets from settings.json on disk (not the
// cache), the colours from logging_config.json, and the logs folder. Every
// read that fails falls back quietly (Info, nothing suppressed, built-in
// colours); the settings take effect at the next start only.

#include "log/log_plugin.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brimvale::logging {

// `logging_level` of the settings text: TRACE, DEBUG, WARN/WARNING, ERROR in
// any case; anything else, a missing key, an unreadable or unparsable file
// give Info. There is no way to switch logging off here.
LevelFilter logging_level_from_settings(const std::optional<std::string>& settings_text);

// The text elements of `suppress_loggers`, in order; anything else gives none.
std::vector<std::string> suppressed_targets_from_settings(const std::optional<std::string>& settings_text);

// The colours of logging_config.json. A file that yields no usable level
// colour leaves the built-in colours and the standard reset in force, even
// when it sets `ansi_reset`.
LogColorConfig color_config_from_resource(const std::optional<std::string>& resource_text);

// Reads settings.json and logging_config.json, creates the logs folder
// (printing "Warning: failed to create logs directory {}: {}" on failure) and
// returns the plug-in's configuration.
LogPluginConfig configure_logging();

// Builds the plug-in with the real outputs and installs it as the logger.
void install_logger(const LogPluginConfig& config);

}  // namespace brimvale::logging
