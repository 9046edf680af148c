/*
 * Runs a thread that keeps asking whether the UI event loop still executes posted work, and
 * captures a dump once it has stopped doing so for too long. start_hang_watchdog turns the
 * environment into a WatchdogConfig and starts the loop, which calls HangWatchdog::step until a
 * recovery has run. step converts missed pings into counted seconds, and that count decides when
 * to log, dump and recover. Separately, the UI thread leaves a marker naming its current command;
 * a lock guards it because the watchdog thread reads it during a hang. Sleeping, pinging, dumping
 * and exiting go through HangWatchdogOps, so a test can replace them.
 */
#include "desktop/hang_watchdog.hpp"

#include "app/app_handle.hpp"
#include "data/data_paths.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"
#include "runtime/shutdown.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace brimvale::desktop {
namespace {

constexpr auto kLog = "brimvale_lib::platform::windows::hang_watchdog";
constexpr auto kMarkLog = "brimvale_lib::hang_watchdog";
constexpr auto kThreadName = "hang-watchdog";
// The counted time at which the diagnostic mode is no different from the normal one.
constexpr std::uint64_t kNormalModeSecs = 8;

// Allocated once and not destroyed, because the detached watchdog thread may still take the lock
// while the process's globals are torn down.
std::mutex& activity_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}
std::optional<UiThreadMarker>& activity() {
    static auto* marker = new std::optional<UiThreadMarker>();
    return *marker;
}

// "+8" gives 8, while "", "+", "++8" and "8 " give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 the digit 5 still fits, being exactly the 64-bit maximum, and 6 is
        // rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A no-op posted to the UI loop; it tells whoever still waits that it ran.
bool ping_ui_loop() {
    auto* shell = app::current_shell();
    if (shell == nullptr) return true;  // no loop to ask: not a hang
    // Shared with the posted task, which may run after this function has timed out and returned;
    // it then still has a live promise to set. The copy held here also means that a task dropped
    // unrun shows up as a timeout.
    auto ran = std::make_shared<std::promise<void>>();
    auto answered = ran->get_future();
    shell->run_on_ui_thread([ran] { ran->set_value(); });
    return answered.wait_for(kHangPingTimeout) == std::future_status::ready;
}

std::string local_stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The stamp takes 15 characters: eight date digits, a hyphen and six time digits.
    char text[32] = {};
    std::strftime(text, sizeof text, kHangDumpTimeFormat, &local);
    return text;
}

}  // namespace

WatchdogConfig watchdog_config(std::optional<std::string_view> env_value) {
    if (!env_value) return {};
    const auto secs = parse_unsigned(*env_value);
    if (!secs || *secs < kMinHangDumpSecs) return {};
    // Seconds far beyond any real threshold still fit: clamp to what a duration holds.
    const auto capped = std::min<std::uint64_t>(*secs, std::numeric_limits<std::int32_t>::max());
    // The mode is chosen from the value as given: "8" is normal, "30" is 30 s in diagnostic mode.
    // The cap of about 2.1 billion seconds also leaves room for the conversion to 64-bit
    // nanoseconds that compact_duration needs.
    return {std::chrono::seconds(capped), *secs == kNormalModeSecs ? WatchdogMode::Normal : WatchdogMode::Diagnostic};
}

std::string compact_duration(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    if (d < 1s) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
    const auto ms = duration_cast<milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // 9500 ms becomes "9.500" and then "9.5". Whole seconds have returned above, so a nonzero
    // decimal stops the stripping before it reaches the point.
    std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

// There is a single slot, not a stack: a nested busy call replaces the outer marker, and the first
// idle call clears it.
void mark_ui_thread_busy(std::string_view name, std::chrono::steady_clock::time_point now) {
    std::lock_guard hold(activity_lock());
    activity() = UiThreadMarker{std::string(name), now};
}

void mark_ui_thread_idle(std::chrono::steady_clock::time_point now) {
    std::optional<UiThreadMarker> taken;
    {
        std::lock_guard hold(activity_lock());
        // The marker is taken out under the lock but logged after its release, so the watchdog
        // does not wait behind a log write.
        taken = std::exchange(activity(), std::nullopt);
    }
    if (!taken) return;
    const auto held = now - taken->started;
    if (held >= kNearMissThreshold) {
        log::warn(kMarkLog,
                  "[MainThread] '{}' held the UI thread for {} (near-miss — under the hang-watchdog threshold, so no "
                  "dump was taken)",
                  taken->name, compact_duration(held));
    }
}

// Returns a copy, so the caller can use the name after the UI thread has changed the marker.
std::optional<UiThreadMarker> ui_thread_marker() {
    std::lock_guard hold(activity_lock());
    return activity();
}

HangWatchdogOps default_hang_watchdog_ops(std::function<void()> exit_now) {
    HangWatchdogOps ops;
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    ops.ping = ping_ui_loop;
    // Looked up at each dump, so a folder established after the watchdog started is still found.
    ops.logs_dir = []() -> std::optional<std::filesystem::path> {
        if (const auto* paths = data_paths::data_paths_if_built()) return paths->logs_dir;
        return std::nullopt;
    };
    ops.local_stamp = local_stamp_now;
    ops.write_dump = [](const std::filesystem::path& file) {
        return platform::current_platform().dumps->write_dump(file);
    };
    ops.flush_log = [] { std::fflush(nullptr); };
    ops.exit_now = std::move(exit_now);
    ops.hard_terminate = [] { runtime::hard_terminate(); };
    return ops;
}

HangWatchdog::HangWatchdog(WatchdogConfig config, HangWatchdogOps ops) : config_(config), ops_(std::move(ops)) {}

void HangWatchdog::announce() const {
    const auto interval = compact_duration(kHangPingInterval);
    const auto threshold = compact_duration(config_.threshold);
    if (config_.mode == WatchdogMode::Normal) {
        log::info(kLog, "[HangWatchdog] started — pings UI thread every {}; dumps after {} unresponsive", interval,
                  threshold);
    } else {
        log::warn(kLog,
                  "[HangWatchdog] started — pings UI thread every {}; dumps after {} unresponsive (BV_HANG_DUMP_SECS "
                  "diagnostic mode: dump only, no auto-recovery)",
                  interval, threshold);
    }
}

// With the default 8 s, the fourth missed ping in a row reaches the threshold. Each round sleeps 2
// s and waits up to 1 s, so that is about 12 s of real time.
bool HangWatchdog::step() {
    ops_.sleep(kHangPingInterval);
    if (ops_.ping()) {
        if (counted_ > std::chrono::seconds::zero()) {
            log::info(kLog, "[HangWatchdog] UI thread responsive again after {}", compact_duration(counted_));
        }
        counted_ = std::chrono::seconds::zero();
        // One answered ping ends the episode, which allows the diagnostic mode another dump in the
        // next one.
        dump_taken_ = false;
        return true;
    }
    // The interval counts, not the wall-clock time the ping took.
    counted_ += kHangPingInterval;
    // The count moves in steps of 2 s, so a threshold of 3 s is reached at 4 s.
    if (counted_ < config_.threshold) return true;
    if (config_.mode == WatchdogMode::Diagnostic && dump_taken_) return true;

    log::error(kLog, "[HangWatchdog] UI thread unresponsive for {} — capturing minidump, then auto-recovering (app is "
               "deadlocked)",
               compact_duration(counted_));
    // There is no marker when the UI thread hangs outside a bracketed command; the dump is taken
    // all the same.
    if (const auto marker = ui_thread_marker()) {
        log::error(kLog, "[HangWatchdog] main thread was executing '{}' (running {}) when it wedged", marker->name,
                   compact_duration(ops_.now() - marker->started));
    }
    // Flushed before the dump so that the lines above survive if writing it stalls, and again
    // afterwards for its result.
    ops_.flush_log();
    write_dump_file();
    ops_.flush_log();
    if (config_.mode == WatchdogMode::Diagnostic) {
        dump_taken_ = true;
        return true;
    }
    recover();
    return false;
}

// A missing folder and a failed write both end in the same error line and are not reported to
// step, so recovery goes ahead without a dump.
void HangWatchdog::write_dump_file() {
    if (const auto dir = ops_.logs_dir()) {
        const auto file = *dir / fmt::format("hang-dump-{}.dmp", ops_.local_stamp());
        const auto written = ops_.write_dump(file);
        if (written) {
            log::error(kLog, "[HangWatchdog] minidump written: {}", file.string());
            return;
        }
        log::debug(kLog, "[HangWatchdog] dump of {} failed: {}", file.string(), written.error());
    }
    log::error(kLog, "[HangWatchdog] minidump capture FAILED");
}

void HangWatchdog::recover() {
    log::error(kLog, "[HangWatchdog] auto-recovering — terminating the hung process");
    ops_.flush_log();
    try {
        // The orderly exit may itself block on the hung UI thread, so it must not run on this one.
        // The thread gets its own copy of exit_now and does not depend on this object.
        std::thread(ops_.exit_now).detach();
    } catch (const std::system_error&) {
        // Without the thread the forced termination below still ends the process.
    }
    // If the orderly exit succeeds, the process ends during this sleep and the forced termination
    // is not reached.
    ops_.sleep(kRecoveryGrace);
    ops_.hard_terminate();
}

void run_hang_watchdog(WatchdogConfig config, HangWatchdogOps ops) {
    HangWatchdog watchdog(config, std::move(ops));
    watchdog.announce();
    while (watchdog.step()) {
    }
}

void start_hang_watchdog(std::function<void()> exit_now) {
    static std::once_flag started;
    // Later calls do nothing, and the exit_now they pass is dropped.
    std::call_once(started, [&exit_now] {
        const char* env = std::getenv(kHangDumpEnv);
        const auto config = watchdog_config(env ? std::optional<std::string_view>(env) : std::nullopt);
        try {
            std::thread([config, exit_now = std::move(exit_now)] {
                // Linux limits thread names to 15 characters; this one has 13.
                pthread_setname_np(pthread_self(), kThreadName);
                run_hang_watchdog(config, default_hang_watchdog_ops(exit_now));
            }).detach();
        } catch (const std::system_error&) {
            // A watchdog that cannot start is left out.
        }
    });
}

}  // namespace brimvale::desktop
