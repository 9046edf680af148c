/*
 * Finds servers by taking the machine's own IPv4 address, replacing its last number with each host
 * number in turn and asking all those addresses over plain HTTP at the same time. The scan claims
 * a process-wide flag, starts one thread per address through the probe set, waits for all of them,
 * then marks, sorts and returns what answered. Each thread writes only its own result slot, under
 * the set's lock, and the slots are read only once every thread has finished. A scan that overruns
 * its deadline therefore answers with an empty list, not with the part found so far.
 */
#include "engine/api_engines/network_scan.hpp"

#include "json_limits.hpp"

#include "runtime/crypto_provider.hpp"
#include "engine/http/http_common.hpp"
#include "engine/router/params.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvale::engine::api_engines {

using Json = nlohmann::json;

namespace {

constexpr auto kLog = "brimvale_lib::engine::api_engines::network_scan";
constexpr auto kUnknown = "unknown";

// True while a scan runs.
std::atomic<bool> g_scan_in_progress{false};

// Clears the scan flag on every way out once the scan has set it.
struct ScanFlag {
    ~ScanFlag() { g_scan_in_progress.store(false); }
};

// Empty pieces are kept, so "10..1" gives three parts and a text without dots gives one. The
// digits are not checked; the caller relies only on the number of parts.
std::vector<std::string> split_dots(const std::string& address) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = address.find('.', start);
        parts.push_back(address.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// A missing value becomes 0.5 s, 0 becomes 0.01 s and 120 becomes 30 s. Clamping here keeps the
// later conversion to whole milliseconds in range.
AppResult<double> probe_timeout_secs(const Json& params) {
    const auto value = router::optional_number(params, "timeout");
    if (!value) return tl::unexpected(value.error());
    return std::clamp(value->value_or(kDefaultProbeTimeoutSecs), kMinProbeTimeoutSecs, kMaxProbeTimeoutSecs);
}

// The probes of one scan, each on a thread of its own, and their answers.
class ProbeSet {
public:
    // The slots are sized before the first thread starts, so none moves while a probe writes to
    // it. The threads capture `this`, while the address and the client are copied into each one.
    ProbeSet(std::vector<std::string> addresses, std::uint16_t port, std::chrono::milliseconds timeout,
             http::HttpClient client)
        : results_(addresses.size()) {
        threads_.reserve(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            threads_.emplace_back([this, i, ip = addresses[i], port, timeout, client](std::stop_token stop) {
                // The probe runs outside the lock, so a slow host does not hold up the others; the
                // lock covers only storing the answer and counting it.
                auto found = probe_transcription_server(ip, port, timeout, client, stop);
                std::lock_guard hold(lock_);
                results_[i] = std::move(found);
                ++finished_;
                done_.notify_all();
            });
        }
    }

    // True when every probe finished before `deadline` passed.
    bool wait(std::chrono::steady_clock::duration deadline) {
        // The count is tested under the lock before sleeping, so probes that finished earlier are
        // not missed. False leaves the remaining probes running.
        std::unique_lock hold(lock_);
        return done_.wait_for(hold, deadline, [this] { return finished_ == threads_.size(); });
    }

    // Only asks the probes to stop, through the token they pass to their requests; it does not
    // wait for them.
    void cancel() {
        for (auto& t : threads_) t.request_stop();
    }

    // REQUIRES: wait() answered true.
    std::vector<std::optional<Json>> take_results() {
        // Moves the slots out, so this works once. They are in the order of the addresses, with an
        // empty one for each address that gave no server.
        std::lock_guard hold(lock_);
        return std::move(results_);
    }

    ~ProbeSet() {
        // Every stop is requested before the first join. Clearing the vector alone would stop and
        // join the threads one after another, and the waits could add up.
        cancel();
        threads_.clear();  // joins
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::size_t finished_ = 0;
    std::vector<std::optional<Json>> results_;
    std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

}  // namespace

std::string clip_server_text(const Json* value) {
    // A null pointer stands for an absent member, so absent and wrongly typed members read the
    // same.
    if (!value || !value->is_string()) return kUnknown;
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() <= kMaxServerTextBytes) return text;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) until the cut falls on the start of a
    // character. With a three-byte character at bytes 199 to 201, the cut moves from 200 to 199
    // and the result is 202 bytes long with the dots.
    std::size_t cut = kMaxServerTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

// Readiness is asked first, so an address without a server costs one request. The time-out applies
// to each of the two requests, so one probe can take about twice as long.
std::optional<Json> probe_transcription_server(const std::string& ip, std::uint16_t port,
                                               std::chrono::milliseconds timeout, const http::HttpClient& client,
                                               std::stop_token stop) {
    const std::string base = fmt::format("http://{}:{}", ip, port);
    http::HttpRequest ready;
    ready.url = base + "/health/ready";
    ready.timeout = timeout;
    // The readiness answer's body is not read: only its status counts.
    const http::HttpSendResult readiness = client.send(ready, 0, stop);
    if (!readiness.response || readiness.response->status != 200) return std::nullopt;

    http::HttpRequest info;
    info.url = base + "/info";
    info.timeout = timeout;
    const http::HttpSendResult answered = client.send(info, http::kMaxResponseBytes, stop);
    // Stays null when the details request fails. The server is still reported, since readiness
    // already proved it, with "unknown" texts and no GPU.
    Json details;
    if (answered.response && answered.response->status == 200) {
        if (auto body = http::read_body_capped(*answered.response, info)) details = parse_json_or_discarded(*body);
    }
    // Answers a pointer into `details`, or null when the body was not a JSON object or lacks the
    // key.
    const auto member = [&](const char* key) -> const Json* {
        if (!details.is_object()) return nullptr;
        const auto it = details.find(key);
        return it == details.end() ? nullptr : &*it;
    };
    // Only a JSON true counts; the text "true" or the number 1 gives false.
    const Json* gpu = member("gpu_available");
    return Json{{"url", base},
                {"ip", ip},
                {"port", port},
                {"model", clip_server_text(member("model"))},
                {"device", clip_server_text(member("device"))},
                {"gpu_available", gpu && gpu->is_boolean() && gpu->get<bool>()}};
}

bool compare_discovered_servers(const Json& a, const Json& b) {
    const auto local = [](const Json& s) {
        const auto it = s.find("is_local");
        return it != s.end() && it->is_boolean() && it->get<bool>();
    };
    const auto ip = [](const Json& s) {
        const auto it = s.find("ip");
        return (it != s.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    if (local(a) != local(b)) return local(a);
    return ip(a) < ip(b);
}

AppResult<Json> scan_network_servers(const Json& params) {
    const auto port_param = router::optional_count(params, "port");
    if (!port_param) return tl::unexpected(port_param.error());
    const auto timeout_param = probe_timeout_secs(params);
    if (!timeout_param) return tl::unexpected(timeout_param.error());
    // Testing and setting the flag is one atomic step, so two callers at the same moment cannot
    // both start a scan.
    bool idle = false;
    if (!g_scan_in_progress.compare_exchange_strong(idle, true)) {
        return tl::unexpected(AppError::engine("Network scan already in progress").with_code(ErrorCode::Busy));
    }
    // Created only after the flag was won, so a caller refused as busy does not clear the running
    // scan's flag. Every return below releases it.
    const ScanFlag clear_on_exit;

    const std::uint64_t port = port_param->value_or(kDefaultScanPort);
    // Checked while still 64 bits wide: narrowed to 16 bits first, 65536 would become 0.
    if (port == 0 || port > kMaxPort) {
        return tl::unexpected(AppError::engine(fmt::format("Invalid port number: {} (must be 1-65535)", port))
                                  .with_code(ErrorCode::InvalidArgument));
    }
    const double timeout_secs = *timeout_param;
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_secs * 1000.0));

    const std::string local_ip = platform::current_platform().network->outgoing_address();
    log::info(kLog, "Scanning /24 subnet from {} on port {} (timeout: {:.1f}s)", local_ip, port, timeout_secs);
    // An IPv6 address such as "fe80::1" has no dots, gives a single part and is refused here.
    const std::vector<std::string> parts = split_dots(local_ip);
    if (parts.size() != 4)
        return tl::unexpected(AppError::engine(fmt::format("Invalid local IP format: {}", local_ip))
                                  .with_code(ErrorCode::InvalidArgument));
    const std::string prefix = fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);

    ensure_crypto_provider();
    http::HttpClientConfig config;
    config.default_timeout = timeout;
    auto built = http::HttpClient::build(config);
    if (auto* error = std::get_if<std::string>(&built)) {
        return tl::unexpected(AppError::engine(fmt::format("Failed to build HTTP client: {}", *error)));
    }

    std::vector<std::string> addresses;
    // The machine's own address is among these, which is how a server running on it gets found and
    // marked local below.
    for (int host = kFirstHost; host <= kLastHost; ++host) addresses.push_back(fmt::format("{}.{}", prefix, host));
    Json servers = Json::array();
    {
        // The inner block ends the probe set, and with it joins every thread, before the scan is
        // logged as complete and the flag is released.
        ProbeSet probes(addresses, static_cast<std::uint16_t>(port), timeout, std::get<http::HttpClient>(built));
        if (!probes.wait(kScanDeadline)) {
            log::debug(kLog, "Network scan timed out after 30s");
            probes.cancel();
        } else {
            std::vector<Json> found;
            for (auto& result : probes.take_results()) {
                if (!result) continue;
                (*result)["is_local"] = (*result)["ip"].get<std::string>() == local_ip;
                found.push_back(std::move(*result));
            }
            std::stable_sort(found.begin(), found.end(), compare_discovered_servers);
            for (auto& s : found) servers.push_back(std::move(s));
        }
    }
    log::info(kLog, "Network scan complete: found {} servers", servers.size());
    return Json{{"servers", std::move(servers)}, {"local_ip", local_ip}, {"scanned_port", port}};
}

}  // namespace brimvale::engine::api_engines
