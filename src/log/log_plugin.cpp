/*
 * Turns each log record that passes its target's level into one formatted line and hands that line
 * to a list of outputs. LogPlugin filters in two stages: enabled() tests against the loosest
 * configured level, and write() tests the level that holds for the record's own target. Outputs
 * are then written in two passes, the serial ones under write_mutex_ and the others after it is
 * released.
 */
#include "log/log_plugin.hpp"

#include "app/app_handle.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace brimvale::logging {
namespace {

using log::Level;

// A filter keeps its own severity and anything more severe: Warn keeps Error and Warn and drops
// the rest. The return after the switch is reached only by a value outside the enumeration.
bool passes(Level level, LevelFilter filter) {
    switch (filter) {
        case LevelFilter::Off: return false;
        case LevelFilter::Error: return level == Level::Error;
        case LevelFilter::Warn: return level == Level::Error || level == Level::Warn;
        case LevelFilter::Info: return level != Level::Debug && level != Level::Trace;
        case LevelFilter::Debug: return level != Level::Trace;
        case LevelFilter::Trace: return true;
    }
    return false;
}

int level_number(Level level) {
    switch (level) {
        case Level::Trace: return 1;
        case Level::Debug: return 2;
        case Level::Info: return 3;
        case Level::Warn: return 4;
        case Level::Error: return 5;
    }
    return 3;
}

class StdoutOutput final : public LineOutput {
public:
    // The text and its newline are separate calls; lines from different threads stay whole because
    // LogPlugin::write calls serial outputs under its mutex.
    void write(Level, std::string_view, const std::string& line) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

// shell.log, rotated to shell.1.log ... shell.10.log at the size limit.
class RotatingFileOutput final : public LineOutput {
public:
    explicit RotatingFileOutput(std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink) : sink_(std::move(sink)) {}
    void write(Level, std::string_view, const std::string& line) override {
        // The sink is called directly, without a spdlog logger, so the fixed info level filters
        // nothing and the pattern "%v" never prints it. log_msg only points at the text, which
        // outlives this call.
        sink_->log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info,
                                            spdlog::string_view_t(line.data(), line.size())));
        sink_->flush();
    }

private:
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink_;
};

// Sends each line to the pages. The shell's own records are not forwarded:
// emitting runs through the shell, whose logging would feed back into it.
class WebOutput final : public LineOutput {
public:
    bool serial() const override { return false; }
    void write(Level level, std::string_view target, const std::string& line) override {
        if (target.starts_with("brimvale_lib::shell")) return;
        // A record logged on this thread while emit_event runs comes back here and is dropped,
        // though the serial outputs have already written it. Other threads have their own flag and
        // are not silenced.
        thread_local bool inside = false;
        if (inside) return;
        inside = true;
        app::emit_event(kLogEvent, {{"level", level_number(level)}, {"message", line}});
        inside = false;
    }
};

int terminal_columns(int fd) {
    if (!::isatty(fd)) return 0;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

}  // namespace

LogPlugin::LogPlugin(LogPluginConfig config, std::vector<std::unique_ptr<LineOutput>> outputs,
                     LogEnvironment environment)
    : config_(std::move(config)), outputs_(std::move(outputs)), environment_(std::move(environment)) {
    // Comparing levels as integers relies on LevelFilter running from Off (0) to Trace (5). With
    // default Info and one target at Debug, max_level_ is Debug: enabled(Debug) is then true
    // whatever the target, and write() drops the records of targets still at Info.
    max_level_ = config_.default_level;
    for (const auto& [name, level] : config_.target_levels) {
        if (static_cast<int>(level) > static_cast<int>(max_level_)) max_level_ = level;
    }
}

LevelFilter LogPlugin::level_for(std::string_view target) const {
    LevelFilter chosen = config_.default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [name, level] : config_.target_levels) {
        // The "::" test stops a name from matching a longer word: "a::b" covers "a::b::c" but not
        // "a::bc".
        const bool matches = target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                                                target.substr(name.size(), 2) == "::");
        if (!matches) continue;
        // Longer names are more specific; for the same name the later entry wins.
        if (!found || name.size() >= best) {
            chosen = level;
            best = name.size();
            found = true;
        }
    }
    return chosen;
}

bool LogPlugin::enabled(Level level) const { return passes(level, max_level_); }

void LogPlugin::write(Level level, std::string_view target, std::string_view message) {
    if (!passes(level, level_for(target))) return;
    const TerminalState terminal = environment_.terminal ? environment_.terminal() : TerminalState{};
    const std::string time = environment_.local_time ? environment_.local_time() : std::string("00:00:00");
    const std::string line = format_log_line(level, target, message, config_.colors, terminal, time);
    {
        std::lock_guard lock(write_mutex_);
        for (auto& output : outputs_) {
            if (output->serial()) output->write(level, target, line);
        }
    }
    // The mutex must be free by now: it is not recursive, so a record logged on this thread from
    // inside an output would block when write() locks it again.
    for (auto& output : outputs_) {
        if (!output->serial()) output->write(level, target, line);
    }
}

LogEnvironment process_log_environment() {
    LogEnvironment env;
    env.terminal = [] {
        TerminalState state;
        state.colour = ::isatty(STDOUT_FILENO) != 0;
        state.width = kDefaultTerminalWidth;
        // Colour depends on standard output alone, but the width comes from the first stream that
        // reports one. With output piped and standard error on a 120-column terminal, colour is
        // false and width is 120.
        for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
            if (const int cols = terminal_columns(fd); cols > 0) {
                state.width = cols;
                break;
            }
        }
        return state;
    };
    env.local_time = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // localtime_r fills a struct of the caller's own, which matters because write() asks for
        // the time before it takes the mutex.
        localtime_r(&now, &local);
        char buf[16];
        std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
        return std::string(buf);
    };
    return env;
}

std::vector<std::unique_ptr<LineOutput>> standard_outputs(const LogPluginConfig& config) {
    std::vector<std::unique_ptr<LineOutput>> outputs;
    outputs.push_back(std::make_unique<StdoutOutput>());
    if (!config.logs_dir.empty()) {
        const auto file = config.logs_dir / (std::string(kLogFileBase) + ".log");
        try {
            // Logs hold what was dictated: readable by the user only.
            constexpr mode_t kLogFileMode = 0600;
            spdlog::file_event_handlers private_files;
            // spdlog runs this hook after each opening, so the new file begun by a rotation gets
            // the mode too.
            private_files.after_open = [](const spdlog::filename_t&, std::FILE* opened) {
                if (opened) (void)::fchmod(::fileno(opened), kLogFileMode);
            };
            auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kLogFileMaxBytes,
                                                                               kLogFilesKept, false, private_files);
            sink->set_pattern("%v");
            outputs.push_back(std::make_unique<RotatingFileOutput>(std::move(sink)));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Warning: cannot open log file %s: %s\n", file.c_str(), e.what());
        }
    }
    outputs.push_back(std::make_unique<WebOutput>());
    return outputs;
}

}  // namespace brimvale::logging
