#pragma once
// The logger installed when the desktop shell is built: level filters per
// target, the line formatter, and three outputs that receive the same line:
// standard output, the rotating file shell.log in the logs folder (5 MiB per
// file, the 10 newest rotated files kept) and the web interface (the event
// "log://log" with {level: 1 Trace .. 5 Error, message: the line}).

#include "log/log_backend.hpp"
#include "log/log_format.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brimvale::logging {

enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

inline constexpr std::uint64_t kLogFileMaxBytes = 5ull * 1024 * 1024;
inline constexpr std::size_t kLogFilesKept = 10;
inline constexpr const char* kLogFileBase = "shell";
// The event that carries each record to the web pages.
inline constexpr const char* kLogEvent = "log://log";
// The windowing layer of the desktop shell logs a great deal at info level;
// only its warnings and errors are kept.
inline constexpr const char* kWindowingTarget = "brimvale_lib::shell::gtk";

struct LogPluginConfig {
    LevelFilter default_level = LevelFilter::Info;
    // Per-target levels, in the order configured; a later entry for the same
    // name replaces an earlier one. A level applies to the target and every
    // target below it ("name::..."); the most specific name wins.
    std::vector<std::pair<std::string, LevelFilter>> target_levels;
    LogColorConfig colors;
    std::filesystem::path logs_dir;  // empty: no file output
};

// One output of the plug-in. `write` receives every kept line, already formatted.
class LineOutput {
public:
    virtual ~LineOutput() = default;
    virtual void write(log::Level level, std::string_view target, const std::string& line) = 0;
    // Serial outputs are written under one lock, so their lines keep one
    // order; the others are called outside it (the web output calls into the
    // shell, which may itself wait for a thread that is logging).
    virtual bool serial() const { return true; }
};

// What the formatter looks at per record; replaced in tests.
struct LogEnvironment {
    std::function<TerminalState()> terminal;  // asked anew for every record
    std::function<std::string()> local_time;  // "%H:%M:%S"
};

class LogPlugin final : public log::Backend {
public:
    LogPlugin(LogPluginConfig config, std::vector<std::unique_ptr<LineOutput>> outputs, LogEnvironment environment);

    bool enabled(log::Level level) const override;
    void write(log::Level level, std::string_view target, std::string_view message) override;

    // The level that applies to `target`.
    LevelFilter level_for(std::string_view target) const;

private:
    LogPluginConfig config_;
    std::vector<std::unique_ptr<LineOutput>> outputs_;
    LogEnvironment environment_;
    LevelFilter max_level_;
    std::mutex write_mutex_;
};

// The real environment: standard output's terminal state and the local clock.
LogEnvironment process_log_environment();

// The three real outputs for `config`. A log file that cannot be opened is
// reported on the standard error stream and left out.
std::vector<std::unique_ptr<LineOutput>> standard_outputs(const LogPluginConfig& config);

}  // namespace brimvale::logging
