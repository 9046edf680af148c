#pragma once
// The maker's relay: where error reports (/bv/report) and feedback
// (/bv/feedback) are posted. Its base URL comes from BV_FEEDBACK_RELAY_URL,
// else from the build (empty by default: a default build sends nothing).
// Every request carries the build's client key in X-BV-Key; the key is never
// logged. A URL that would send the key, log tails or screenshots in clear
// (plain http to another machine) is refused.
// Log target `brimvale_lib::engine::error_reporting`.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::engine::error_reporting {

inline constexpr const char* kRelayUrlVariable = "BV_FEEDBACK_RELAY_URL";
inline constexpr const char* kReportPath = "/bv/report";
inline constexpr const char* kFeedbackPath = "/bv/feedback";
inline constexpr const char* kRelayKeyHeader = "X-BV-Key";
inline constexpr std::chrono::seconds kRelayTimeout{10};

// The base URL to use: `from_environment` when set, not empty and safe
// (https, or http to a loopback host), else `built_in`. An unsafe value is
// ignored and `on_refused` is told (once per process by relay_base_url).
std::string choose_relay_base(const std::optional<std::string>& from_environment, std::string_view built_in,
                              const std::function<void(std::string_view)>& on_refused);

// choose_relay_base over the environment and the build setting.
std::string relay_base_url();

// relay_base_url() when `error_reporting_enabled` is on and it is not empty.
std::optional<std::string> error_relay_if_enabled();

// POSTs `body` as JSON to `base` (trailing "/" removed) + `path`, one attempt
// within kRelayTimeout. True for any 2xx answer. Nothing is sent in the
// automated-run mode. Blocking: call it from a task of its own.
bool send_error_report(std::string_view base, std::string_view path, const nlohmann::json& body);

// Installs the relay behind report_error (the limiter, then a task that
// builds and sends the report) and the flush of held crash records. Once at
// start-up.
void install_error_relay();

}  // namespace brimvale::engine::error_reporting
