#pragma once
// The log line: "[HH:MM:SS] [LEVEL] [TAG     ] message", short aligned columns
// with the message starting at column 31, colours only when standard output
// is a terminal, long messages wrapped to the terminal width.

#include "log/log.hpp"

#include <map>
#include <string>
#include <string_view>

namespace brimvale::logging {

// Width of the prefix before the message column.
inline constexpr std::size_t kMessageColumn = 30;
// Width assumed when no terminal reports one.
inline constexpr int kDefaultTerminalWidth = 120;

struct LogColorConfig {
    std::string reset = "\x1b[0m";
    // Upper-case level name ("WARN") -> colour sequence; a level without an
    // entry uses its built-in colour.
    std::map<std::string, std::string> level_colors;
};

// What the formatter knows about the terminal for one record.
struct TerminalState {
    bool colour = false;                    // standard output is a terminal
    int width = kDefaultTerminalWidth;      // columns, used for wrapping in colour mode
};

// The category tag of a log target: "WEBVIEW" for "webview:..." targets, the
// table's tag for a known last segment, otherwise the last segment itself.
std::string log_tag_for_target(std::string_view target);

// Wraps a one-line message for a terminal of `width` columns: lines of at
// most width - 30 characters, continuation lines indented by 30 spaces (which
// count toward their width), breaks chosen by least raggedness. Returned
// unchanged when it fits or when fewer than 20 columns are left for it.
std::string wrap_log_message(std::string_view message, int width);

// One formatted record. `time_hms` is the local time as "%H:%M:%S". Without
// colour every escape sequence is removed, also those inside the message.
std::string format_log_line(log::Level level, std::string_view target, std::string_view message,
                            const LogColorConfig& colors, const TerminalState& terminal, std::string_view time_hms);

// The printed name of a level: ERROR, WARN, INFO, DEBUG, TRACE.
std::string_view level_name(log::Level level);

}  // namespace brimvale::logging
