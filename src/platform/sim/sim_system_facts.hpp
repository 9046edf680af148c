#pragma once
// A machine with fixed, settable figures: 16 GiB of memory with 8 GiB free,
// an eight-thread processor, "Simulated Linux 1.0" and 100 GiB free on every
// disk, a process of 512 MiB. Processor time does not move unless a test sets it.

#include "platform/system_facts.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace brimvale::platform::sim {

class SimSystemFacts : public SystemFacts {
public:
    struct State {
        MemoryFacts memory{16ull << 30, 8ull << 30};
        CpuFacts cpu{"Simulated CPU", 8};
        CpuTimes cpu_times{0, 0};
        // Nothing: the own process is not found.
        std::optional<ProcessFacts> process = ProcessFacts{512ull << 20, 0};
        OsFacts os{"Simulated Linux", "1.0", "6.0.0-sim"};
        std::uint64_t free_disk = 100ull << 30;
        // The desktop's colour scheme (nothing: it does not say).
        std::optional<bool> prefers_light;
        // Every fallible call answers this error while it is set.
        std::optional<std::string> error;
    };

    Result<MemoryFacts> memory() override;
    Result<CpuFacts> cpu() override;
    Result<CpuTimes> cpu_times() override;
    Result<ProcessFacts> own_process() override;
    OsFacts os() override;
    Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) override;
    std::optional<bool> prefers_light_colours() override;

    State state() const;
    void set_state(State state);

private:
    mutable std::mutex lock_;
    State state_;
};

}  // namespace brimvale::platform::sim
