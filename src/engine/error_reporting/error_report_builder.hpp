#pragma once
// The JSON body of an error report: what failed, where, the environment
// (version, system, adapter, accelerator, service), the recent warning and
// error lines of the log, the install id and the time. Every text that comes
// from the failure or the log is cleared of stored secrets and URL
// credentials first, then redacted and capped by redact_report_text.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::error_reporting {

inline constexpr std::size_t kReportMessageLimit = 500;
inline constexpr std::size_t kReportStackLimit = 2500;
inline constexpr std::size_t kLogTailLineLimit = 240;
inline constexpr std::size_t kLogTailReadLines = 400;
inline constexpr std::size_t kLogTailKeptLines = 50;

struct ReportEnvironment {
    std::string app_version;
    std::string os;           // "Linux" and the os-release version, trimmed
    std::string gpu;          // the main adapter's name, or empty
    std::string accelerator;  // whisper_accelerator for whisper-cpp, else ort_accelerator
    std::string engine;       // the `service` setting
};

ReportEnvironment report_environment();

// True when the line, upper-cased, holds "WARN" or "ERROR".
bool is_warn_or_error_line(std::string_view line);

// The last kLogTailKeptLines warning and error lines of the newest rotating
// log file in `logs_dir` (among its last kLogTailReadLines lines), each
// cleared of `secrets` and capped; nothing when there are none.
std::optional<std::vector<std::string>> collect_log_tail(const std::filesystem::path& logs_dir,
                                                         const std::vector<std::string>& secrets);

// The report object (keys serialise in ascending order).
nlohmann::json build_error_report(const std::string& kind, const std::string& code, const std::string& message,
                                  const std::string& area, const std::optional<std::string>& stack);

// A text that leaves the machine: `secrets` (stored_secrets(), read once per
// report: the secret store is a round trip) and URL credentials out, then
// redact_report_text with `limit`.
std::string clean_report_text(std::string_view text, std::size_t limit, const std::vector<std::string>& secrets);

}  // namespace brimvale::engine::error_reporting
