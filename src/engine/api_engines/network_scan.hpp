#pragma once
// `scan_network_servers`: looks for transcription servers on the machine's
// own /24 network (the address comes from the platform's LocalNetwork
// service) by probing every host 1 to 254 on one port at once, bounded by
// 30 s. At most one scan runs in the process at a time. Blocking.

#include "errors/app_error.hpp"
#include "engine/http/http_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace brimvale::engine::api_engines {

inline constexpr std::uint64_t kDefaultScanPort = 9000;
inline constexpr std::uint64_t kMaxPort = 65535;
inline constexpr double kDefaultProbeTimeoutSecs = 0.5;
inline constexpr double kMinProbeTimeoutSecs = 0.01;
inline constexpr double kMaxProbeTimeoutSecs = 30.0;
inline constexpr auto kScanDeadline = std::chrono::seconds(30);
inline constexpr int kFirstHost = 1;
inline constexpr int kLastHost = 254;
// Server texts longer than this many bytes are cut and marked with "...".
inline constexpr std::size_t kMaxServerTextBytes = 200;

AppResult<nlohmann::json> scan_network_servers(const nlohmann::json& params);

// The DiscoveredServer of one address (without `is_local`), or nothing when
// its /health/ready does not answer exactly 200.
std::optional<nlohmann::json> probe_transcription_server(const std::string& ip, std::uint16_t port,
                                                         std::chrono::milliseconds timeout, const http::HttpClient& client,
                                                         std::stop_token stop = {});

// Local servers first, then by `ip` as text.
bool compare_discovered_servers(const nlohmann::json& a, const nlohmann::json& b);

// A string member's text cut to 200 bytes on a character boundary (with
// "..." after a cut); "unknown" for anything else.
std::string clip_server_text(const nlohmann::json* value);

}  // namespace brimvale::engine::api_engines
