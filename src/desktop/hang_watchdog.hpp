#pragma once
// The UI-thread hang watchdog. A thread of its own ("hang-watchdog") posts a
// no-op to the UI event loop every 2 s and waits at most 1000 ms for it to
// run. Each ping left unanswered adds 2 s to the counted unresponsive time;
// at the threshold (8 s unless BV_HANG_DUMP_SECS says otherwise) it logs what
// the UI thread was running, writes a dump of the process into the logs
// folder and, in the normal mode, ends the process (orderly exit on a thread
// of its own, forced termination 3 s later). The diagnostic mode only dumps,
// once per episode, and keeps the process alive.
//
// The synchronous commands that run on the UI thread are bracketed by
// mark_ui_thread_busy / mark_ui_thread_idle, so that the watchdog can name
// the command that wedged and a command that held the thread for 1.5 s or
// more is logged as a near miss.
//
// Log targets `brimvale_lib::platform::windows::hang_watchdog` (the
// watchdog) and `brimvale_lib::hang_watchdog` (the near-miss line).

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::desktop {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kHangPingInterval = 2s;
inline constexpr std::chrono::milliseconds kHangPingTimeout = 1000ms;
inline constexpr std::chrono::seconds kDefaultHangThreshold = 8s;
inline constexpr std::chrono::milliseconds kNearMissThreshold = 1500ms;
inline constexpr std::chrono::seconds kRecoveryGrace = 3s;
// BV_HANG_DUMP_SECS below this counts as unset.
inline constexpr std::uint64_t kMinHangDumpSecs = 2;
inline constexpr auto kHangDumpEnv = "BV_HANG_DUMP_SECS";
// strftime form of the local time in the dump's file name.
inline constexpr auto kHangDumpTimeFormat = "%Y%m%d-%H%M%S";

enum class WatchdogMode { Normal, Diagnostic };

struct WatchdogConfig {
    std::chrono::seconds threshold = kDefaultHangThreshold;
    WatchdogMode mode = WatchdogMode::Normal;
};

// The configuration from BV_HANG_DUMP_SECS (nothing: unset). Set means an
// unsigned decimal (one leading "+" allowed, no sign otherwise, no blanks, no
// overflow) of at least 2: that many seconds, diagnostic unless it is 8.
// Anything else gives the normal mode with 8 s.
WatchdogConfig watchdog_config(std::optional<std::string_view> env_value);

// "2s", "8s", "9.5s", "1.523s", "250ms": a duration as the watchdog logs it.
std::string compact_duration(std::chrono::nanoseconds d);

// The UI thread's activity marker. `busy` records {name, now}, replacing any marker;
// `idle` takes it out and logs the near-miss warning when it was held for
// kNearMissThreshold or more. Idle without a marker does nothing.
void mark_ui_thread_busy(std::string_view name,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void mark_ui_thread_idle(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The running command and when it began, if any.
struct UiThreadMarker {
    std::string name;
    std::chrono::steady_clock::time_point started;
};
std::optional<UiThreadMarker> ui_thread_marker();

// What the watchdog reaches; the defaults reach the shell and the platform,
// and the orderly exit is the one the caller hands in (see
// default_hang_watchdog_ops).
struct HangWatchdogOps {
    // Sleeps `d` (tests advance their clock instead).
    std::function<void(std::chrono::milliseconds d)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Posts a no-op to the UI loop and waits up to kHangPingTimeout for it to
    // run: true when it ran (or the loop cannot be reached at all), false
    // when it timed out.
    std::function<bool()> ping;
    // The logs folder; nothing while the data locations are not established.
    std::function<std::optional<std::filesystem::path>()> logs_dir;
    // The local time formatted with kHangDumpTimeFormat.
    std::function<std::string()> local_stamp;
    std::function<platform::Result<void>(const std::filesystem::path& file)> write_dump;
    std::function<void()> flush_log;
    // The orderly exit (exit_now); run on a thread of its own.
    std::function<void()> exit_now;
    // Ends the process at once; the real one never returns.
    std::function<void()> hard_terminate;
};
HangWatchdogOps default_hang_watchdog_ops(std::function<void()> exit_now);

// The watchdog's loop, one ping at a time, so tests can drive it.
class HangWatchdog {
public:
    HangWatchdog(WatchdogConfig config, HangWatchdogOps ops);
    // Logs the start line.
    void announce() const;
    // Sleeps the interval, pings and acts on the answer. False once the
    // recovery has run (the process is ending).
    bool step();

private:
    void write_dump_file();
    void recover();

    WatchdogConfig config_;
    HangWatchdogOps ops_;
    std::chrono::seconds counted_{0};
    bool dump_taken_ = false;
};

// The body of the "hang-watchdog" thread: the start line, then steps until
// the recovery (with the default ops: forever, or until the process ends).
void run_hang_watchdog(WatchdogConfig config, HangWatchdogOps ops);

// Starts the "hang-watchdog" thread with the configuration from the
// environment and the default ops, recovering through `exit_now`; a failed
// start is ignored. Once per process.
void start_hang_watchdog(std::function<void()> exit_now);

}  // namespace brimvale::desktop
