/*
 * Gathers the failure's texts, the environment and the end of the newest log into one JSON object.
 * `build_error_report` reads the stored secrets once and passes them both to the log reader and to
 * the cleaning of message and stack. The log tail is optional: without built paths, a readable
 * file or a matching line the report still goes out, with null in its place.
 */
#include "engine/error_reporting/error_report_builder.hpp"

#include "page_context/identity.hpp"
#include "data/data_paths.hpp"
#include "engine/inference/gpu_info.hpp"
#include "reporting/panic_hook.hpp"
#include "reporting/report_text.hpp"
#include "reporting/secret_redaction.hpp"
#include "log/log_plugin.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>

namespace brimvale::engine::error_reporting {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kOsName = "Linux";
constexpr const char* kDefaultService = "whisper-cpp";
constexpr const char* kDefaultAccelerator = "auto";
constexpr const char* kLogSuffix = ".log";

// Text of nothing but whitespace gives an empty string. An inner space stays, so "Linux " with no
// version after it becomes "Linux".
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The newest "<base>….log" file of the folder; on equal times the first listed.
std::optional<fs::path> newest_log_file(const fs::path& logs_dir) {
    std::error_code ec;
    fs::directory_iterator it(logs_dir, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto name = it->path().filename().string();
        if (!name.starts_with(logging::kLogFileBase) || !name.ends_with(kLogSuffix)) continue;
        std::error_code time_ec;
        const auto time = it->last_write_time(time_ec);
        // A file whose time cannot be read, for instance because rotation has just removed it, is
        // passed over and the search goes on.
        if (time_ec) continue;
        if (!best || time > best_time) {
            best = it->path();
            best_time = time;
        }
    }
    return best;
}

}  // namespace

// Secrets go before the cap is applied. Cut first, a key lying across the limit would leave a
// fragment that no longer matches the stored secret and would stay in the text.
std::string clean_report_text(std::string_view text, std::size_t limit, const std::vector<std::string>& secrets) {
    return reporting::redact_report_text(reporting::redact_secrets(text, secrets), limit);
}

ReportEnvironment report_environment() {
    ReportEnvironment env;
    env.app_version = page_context::kAppVersion;
    env.os = trimmed(std::string(kOsName) + " " + platform::current_platform().system_facts->os().version);
    const auto gpu = inference::query_gpu_info();
    env.gpu = gpu ? gpu->name : "";
    env.engine = settings_cache::get_str("service", kDefaultService);
    env.accelerator = settings_cache::get_str(env.engine == kDefaultService ? "whisper_accelerator" : "ort_accelerator",
                                              kDefaultAccelerator);
    return env;
}

bool is_warn_or_error_line(std::string_view line) {
    std::string upper(line);
    // The cast to unsigned char is needed because `toupper` is undefined for negative values,
    // which bytes of UTF-8 text can have where char is signed.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper.find("WARN") != std::string::npos || upper.find("ERROR") != std::string::npos;
}

std::optional<std::vector<std::string>> collect_log_tail(const fs::path& logs_dir,
                                                         const std::vector<std::string>& secrets) {
    const auto file = newest_log_file(logs_dir);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        // The file is opened in binary mode, so a CRLF ending leaves its carriage return on the
        // line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        last.push_back(std::move(line));
        // A sliding window bounds memory whatever the file's size: of 1000 lines, the last 400
        // remain.
        if (last.size() > kLogTailReadLines) last.pop_front();
    }
    // Reaching the end of the file also sets the stream's fail state, so only `bad` tells a real
    // read error apart; the partial tail is then dropped.
    if (in.bad()) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& line : last) {
        // The test sees the raw line, so a level word that the length cap would cut off still
        // counts.
        if (is_warn_or_error_line(line)) kept.push_back(clean_report_text(line, kLogTailLineLimit, secrets));
    }
    // Drops from the front to keep the latest: with 80 matching lines the first 30 go and 50 stay,
    // in file order.
    if (kept.size() > kLogTailKeptLines) kept.erase(kept.begin(), kept.end() - kLogTailKeptLines);
    if (kept.empty()) return std::nullopt;
    return kept;
}

Json build_error_report(const std::string& kind, const std::string& code, const std::string& message,
                        const std::string& area, const std::optional<std::string>& stack) {
    const auto env = report_environment();
    const auto secrets = reporting::stored_secrets();
    std::optional<std::vector<std::string>> tail;
    // The paths may not be built yet when an early failure is reported; the pointer is then null
    // and the log is not read.
    if (const auto* paths = data_paths::data_paths_if_built()) tail = collect_log_tail(paths->logs_dir, secrets);
    Json report = Json::object();
    report["kind"] = kind;
    report["code"] = code;
    report["message"] = clean_report_text(message, kReportMessageLimit, secrets);
    report["area"] = area;
    // An absent stack becomes null, which keeps it distinct from a stack that is present but
    // empty.
    report["stack"] = stack ? Json(clean_report_text(*stack, kReportStackLimit, secrets)) : Json(nullptr);
    report["app_version"] = env.app_version;
    report["os"] = env.os;
    report["gpu"] = env.gpu;
    report["accelerator"] = env.accelerator;
    report["engine"] = env.engine;
    report["log_tail"] = tail ? Json(*tail) : Json(nullptr);
    report["install_id"] = settings_cache::get_str("error_reporting_install_id", "");
    report["ts"] = reporting::utc_ts_now();
    return report;
}

}  // namespace brimvale::engine::error_reporting
