#include "engine/error_reporting/spool_flush.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/error_reporting/error_report_builder.hpp"
#include "engine/error_reporting/relay.hpp"
#include "log/log.hpp"
#include "json_limits.hpp"
#include "platform/durable_write.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>

namespace brimvale::engine::error_reporting {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr auto kLog = "brimvale_lib::engine::error_reporting";
constexpr int kCompressionRounds = 1;
constexpr int kFinalisationRounds = 3;
constexpr unsigned char kStrTerminator = 0xFF;
constexpr const char* kPanicKind = "panic";
constexpr const char* kPanicArea = "backend";

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

// The hold file after a change: the remaining lines, or no file at all.
bool rewrite_hold(bool held_unreadable, const fs::path& held, const std::vector<std::string>& remaining) {
    if (held_unreadable) return false;
    if (!remaining.empty()) return write_spool_capped(held, remaining);
    auto removed = platform::file_system().remove(held);
    return removed || removed.error() == std::errc::no_such_file_or_directory;
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::string_view bytes) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t whole = bytes.size() - bytes.size() % 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t m = 0;
        for (std::size_t k = 0; k < 8; ++k) m |= byte(at + k) << (8 * k);
        v3 ^= m;
        for (int r = 0; r < c; ++r) sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t k = 0; whole + k < bytes.size(); ++k) last |= byte(whole + k) << (8 * k);
    v3 ^= last;
    for (int r = 0; r < c; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < d; ++r) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string spool_message_hash(std::string_view message) {
    std::string bytes(message);
    bytes.push_back(static_cast<char>(kStrTerminator));
    return fmt::format("{:016x}", siphash(0, 0, kCompressionRounds, kFinalisationRounds, bytes));
}

bool write_spool_capped(const fs::path& path, const std::vector<std::string>& lines) {
    std::vector<std::string_view> kept;
    for (const auto& line : lines) {
        if (!blank(line)) kept.emplace_back(line);
    }
    if (kept.size() > kHoldCap) {
        const std::size_t dropped = kept.size() - kHoldCap;
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(dropped));
        log::warn(kLog, "panic spool: {} oldest record(s) dropped \u2014 the hold is capped at {}", dropped, kHoldCap);
    }
    std::string content;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) content += '\n';
        content += kept[i];
    }
    content += '\n';
    return platform::write_file_durably(path, content).has_value();
}

SpoolFlushResult flush_panic_spool(const std::vector<std::string>& lines, const fs::path& held, bool held_unreadable,
                                   const SpoolFlushServices& services) {
    struct Entry {
        std::size_t position;
        std::string line;
        std::optional<Json> report;  // queued for sending
    };
    std::vector<Entry> remaining;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (services.automated_run()) {
            for (std::size_t k = i; k < lines.size(); ++k) remaining.push_back({k, lines[k], std::nullopt});
            break;
        }
        // A line nested deeper than any record we write is no record.
        const Json record = json_depth_within(lines[i]) ? Json::parse(lines[i], nullptr, false) : Json(Json::value_t::discarded);
        if (record.is_discarded()) {
            ++dropped;
            continue;
        }
        std::string message;
        std::optional<std::string> stack;
        if (record.is_object()) {
            if (auto it = record.find("message"); it != record.end() && it->is_string()) message = it->get<std::string>();
            if (auto it = record.find("stack"); it != record.end() && it->is_string()) stack = it->get<std::string>();
        }
        const std::string key = std::string(kPanicKind) + ":" + spool_message_hash(message) + ":" + kPanicArea;
        switch (services.rate_limited(key)) {
            case RateDecision::SameKey: ++dropped; break;
            case RateDecision::WindowFull: remaining.push_back({i, lines[i], std::nullopt}); break;
            case RateDecision::Pass: {
                Json report = build_error_report(kPanicKind, kPanicKind, message, kPanicArea, stack);
                if (record.is_object() && record.contains("ts")) report["ts"] = record["ts"];
                remaining.push_back({i, lines[i], std::move(report)});
                break;
            }
        }
    }
    auto remaining_lines = [&remaining] {
        std::vector<std::string> out;
        for (const auto& e : remaining) out.push_back(e.line);
        return out;
    };

    SpoolFlushResult result;
    result.dropped = dropped;
    if (dropped > 0) result.written = rewrite_hold(held_unreadable, held, remaining_lines());
    std::vector<std::pair<std::size_t, Json>> queued;
    for (const auto& e : remaining) {
        if (e.report) queued.emplace_back(e.position, *e.report);
    }
    for (const auto& [position, report] : queued) {
        if (!services.send(report)) continue;
        ++result.sent;
        std::erase_if(remaining, [position](const Entry& e) { return e.position == position; });
        result.written = rewrite_hold(held_unreadable, held, remaining_lines());
    }
    result.remaining = remaining_lines();

    if (!result.written) {
        log::warn(kLog,
                  "panic spool: {} sent, {} dropped, {} kept \u2014 but {} could not be written, so delivered records "
                  "may be resent next launch",
                  result.sent, result.dropped, result.remaining.size(), held.string());
    } else if (result.remaining.empty()) {
        log::info(kLog, "panic spool: {} sent, {} dropped, spool cleared", result.sent, result.dropped);
    } else {
        log::info(kLog, "panic spool: {} sent, {} dropped, {} kept for the next run", result.sent, result.dropped,
                  result.remaining.size());
    }
    return result;
}

void flush_panic_spool_to_relay(const std::vector<std::string>& lines, const fs::path& held, bool held_unreadable) {
    const auto relay = error_relay_if_enabled();
    if (!relay) return;
    runtime::spawn([lines, held, held_unreadable, base = *relay] {
        SpoolFlushServices services;
        services.rate_limited = [](const std::string& key) { return report_rate_limited(key); };
        services.send = [&base](const Json& report) { return send_error_report(base, kReportPath, report); };
        services.automated_run = [] { return settings_cache::e2e_mode(); };
        (void)flush_panic_spool(lines, held, held_unreadable, services);
    });
}

}  // namespace brimvale::engine::error_reporting
