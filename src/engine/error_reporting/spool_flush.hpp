#pragma once
// Sending the crash records held from the previous run. Each record passes
// the report limiter under its own key (kind "panic", the SipHash-1-3 of its
// message, area "backend"); a repeat of an identical crash and a line that
// is no JSON are dropped, a record the hourly window refuses or the relay
// does not accept stays for the next run. The hold file is rewritten through
// a flushed temporary file after every change, so an interruption loses no
// record and resends at most the one in flight.
// Log target `brimvale_lib::engine::error_reporting`.

#include "engine/error_reporting/report_rate_limiter.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::error_reporting {

// The hold file keeps at most this many records, the newest.
inline constexpr std::size_t kHoldCap = 200;

// SipHash with `c` compression and `d` finalisation rounds over `bytes`.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c, int d, std::string_view bytes);
// The record key's hash: SipHash-1-3, keys zero, over the message and one
// 0xFF byte, as 16 lower-case hexadecimal digits.
std::string spool_message_hash(std::string_view message);

// Writes the non-blank `lines`, the newest kHoldCap of them (a WARN line
// says how many older ones were dropped), one per line, to a temporary file
// beside `path`, flushes it and renames it over `path`. False on any failure
// (the temporary file is then removed and `path` is untouched).
bool write_spool_capped(const std::filesystem::path& path, const std::vector<std::string>& lines);

struct SpoolFlushResult {
    std::size_t sent = 0;
    std::size_t dropped = 0;
    std::vector<std::string> remaining;
    bool written = true;
};

struct SpoolFlushServices {
    std::function<RateDecision(const std::string& key)> rate_limited;
    // Delivers one report; true when the relay accepted it.
    std::function<bool(const nlohmann::json& report)> send;
    // Whether the run is automated now (records then stay for the next run).
    std::function<bool()> automated_run;
};

// Sends `lines` (the held records, oldest first) and keeps the hold file at
// `held` in step; `held_unreadable`: it could not be read at start and is
// never written. Logs the outcome line.
SpoolFlushResult flush_panic_spool(const std::vector<std::string>& lines, const std::filesystem::path& held,
                                   bool held_unreadable, const SpoolFlushServices& services);

// The held records' flush behind the start-up task: nothing when the relay
// is off, else a task on the asynchronous runtime over the process's limiter
// and relay.
void flush_panic_spool_to_relay(const std::vector<std::string>& lines, const std::filesystem::path& held,
                                bool held_unreadable);

}  // namespace brimvale::engine::error_reporting
