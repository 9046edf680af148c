#pragma once
// The process-wide reading of the machine's figures that the
// diagnostics commands share. It keeps the processor times of its previous
// refresh, so each processor figure is the usage since the refresh before,
// whoever made it; a caller holds it only for its own refresh and read.

#include "platform/system_facts.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace brimvale::engine::diagnostics {

struct SnapshotReading {
    platform::MemoryFacts memory;  // zeros when unreadable
    std::uint32_t cpu_count = 0;
    // Mean usage of all processors since the previous refresh, 0..100 (0 on
    // the first refresh or when unreadable).
    double cpu_percent = 0.0;
    // This process: its memory and its processor usage since the previous
    // refresh, as a share of one processor (up to cpu_count × 100).
    // Nothing when the own process is not found.
    struct Process {
        std::uint64_t resident_bytes = 0;
        double cpu_percent = 0.0;
    };
    std::optional<Process> process;
};

// Refreshes the snapshot from the platform's SystemFacts and reads it.
// Blocking (it reads /proc); safe from any thread.
SnapshotReading refresh_system_snapshot();

// Refreshes the snapshot and runs `use` on the reading while still holding
// it: other users wait until `use` returns, so what `use` does with the
// figures (a report written from them) matches them. `use` must not refresh
// the snapshot itself.
void with_refreshed_system_snapshot(const std::function<void(const SnapshotReading&)>& use);

// Forgets the previous refresh, so the next reading starts afresh (tests).
void reset_system_snapshot();

}  // namespace brimvale::engine::diagnostics
