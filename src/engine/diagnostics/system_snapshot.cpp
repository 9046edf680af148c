/*
 * Turns the platform's running tick counters into usage percentages by subtracting the counters
 * kept from the refresh before. One static Snapshot holds that baseline, and both public refresh
 * functions lock it, then let refresh_locked compute the reading and store the new counters.
 * Because each refresh moves the baseline, callers share one series of intervals.
 */
#include "engine/diagnostics/system_snapshot.hpp"

#include "platform/platform.hpp"

#include <mutex>

namespace brimvale::engine::diagnostics {
namespace {

constexpr double kPercent = 100.0;

struct Snapshot {
    std::mutex lock;
    std::optional<platform::CpuTimes> machine;
    std::optional<std::uint64_t> process_ticks;
};

Snapshot& snapshot() {
    static Snapshot s;
    return s;
}

// REQUIRES: s.lock is held.
SnapshotReading refresh_locked(Snapshot& s) {
    auto& facts = *platform::current_platform().system_facts;
    SnapshotReading reading;
    reading.memory = facts.memory().value_or(platform::MemoryFacts{});
    reading.cpu_count = facts.cpu().value_or(platform::CpuFacts{}).logical_count;

    const auto times = facts.cpu_times();
    const auto process = facts.own_process();
    // Ticks of all processors since the previous refresh; 0 when unknown.
    std::uint64_t elapsed_total = 0;
    if (times) {
        // With no baseline the reading is compared with itself, so the difference is zero and the
        // percentage stays 0.
        const auto before = s.machine.value_or(*times);
        // Rules out a zero divisor and unsigned wrap-around when a counter stands still or runs
        // backwards.
        if (times->total > before.total && times->busy >= before.busy) {
            elapsed_total = times->total - before.total;
            reading.cpu_percent =
                kPercent * static_cast<double>(times->busy - before.busy) / static_cast<double>(elapsed_total);
        }
        // Stored even when the check above failed, so the next refresh measures from here.
        s.machine = *times;
    }
    if (process) {
        SnapshotReading::Process own{process->resident_bytes, 0.0};
        if (s.process_ticks && elapsed_total > 0 && process->cpu_ticks >= *s.process_ticks) {
            // elapsed_total counts every processor; one processor's share of
            // it is elapsed_total / cpu_count.
            const double per_cpu = static_cast<double>(elapsed_total) /
                                   static_cast<double>(reading.cpu_count == 0 ? 1 : reading.cpu_count);
            // With 4 processors, 400 elapsed ticks and 50 own ticks, per_cpu is 100 and the result
            // 50.
            own.cpu_percent = kPercent * static_cast<double>(process->cpu_ticks - *s.process_ticks) / per_cpu;
        }
        s.process_ticks = process->cpu_ticks;
        reading.process = own;
    }
    return reading;
}

}  // namespace

SnapshotReading refresh_system_snapshot() {
    auto& s = snapshot();
    std::lock_guard hold(s.lock);
    return refresh_locked(s);
}

void with_refreshed_system_snapshot(const std::function<void(const SnapshotReading&)>& use) {
    auto& s = snapshot();
    std::lock_guard hold(s.lock);
    // The mutex is not recursive, so a refresh from inside `use` would lock it twice.
    use(refresh_locked(s));
}

void reset_system_snapshot() {
    auto& s = snapshot();
    std::lock_guard hold(s.lock);
    s.machine.reset();
    s.process_ticks.reset();
}

}  // namespace brimvale::engine::diagnostics
