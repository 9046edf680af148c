#pragma once
// The front door of error reporting for failed engine commands. A report is
// handed to the installed sink (the relay, with its rate limits, once it
// exists) unless the process is an automated run (E2E_MODE) or the user has
// not switched `error_reporting_enabled` on (default off). Never fails and
// never waits for the sink's network work: the sink spawns its own task.

#include <functional>
#include <optional>
#include <string>

namespace brimvale::reporting {

struct ErrorReport {
    std::string source;  // "app_error" for a failed engine command
    std::string code;    // the AppError kind's report name
    std::string message; // the display text the interface received
    std::string area;    // the engine command's name
    std::optional<std::string> stack;
};

using ErrorReportSink = std::function<void(const ErrorReport&)>;

// Installs the sink; nullptr removes it (then reports go nowhere).
void install_error_report_sink(ErrorReportSink sink);

void report_error(const ErrorReport& report);

}  // namespace brimvale::reporting
