/*
 * Answers each question about the machine from one State value behind a single mutex. set_state()
 * replaces that value whole, so changing one figure means taking state(), editing the copy and
 * handing it back. The queries that return a Result fail with State::error while it is set.
 */
#include "platform/sim/sim_system_facts.hpp"

namespace brimvale::platform::sim {

Result<MemoryFacts> SimSystemFacts::memory() {
    std::lock_guard guard(lock_);
    if (state_.error) return fail(*state_.error);
    return state_.memory;
}

Result<CpuFacts> SimSystemFacts::cpu() {
    std::lock_guard guard(lock_);
    if (state_.error) return fail(*state_.error);
    return state_.cpu;
}

Result<CpuTimes> SimSystemFacts::cpu_times() {
    std::lock_guard guard(lock_);
    if (state_.error) return fail(*state_.error);
    return state_.cpu_times;
}

Result<ProcessFacts> SimSystemFacts::own_process() {
    std::lock_guard guard(lock_);
    if (state_.error) return fail(*state_.error);
    // State::error is tested first, so this text appears only when no general error is set.
    if (!state_.process) return fail("own process not found");
    return *state_.process;
}

OsFacts SimSystemFacts::os() {
    std::lock_guard guard(lock_);
    // No Result can carry the error here, so a default OsFacts stands in for it.
    return state_.error ? OsFacts{} : state_.os;
}

Result<std::uint64_t> SimSystemFacts::free_disk_bytes(const std::filesystem::path&) {
    std::lock_guard guard(lock_);
    if (state_.error) return fail(*state_.error);
    return state_.free_disk;
}

SimSystemFacts::State SimSystemFacts::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void SimSystemFacts::set_state(State state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
}

// Ignores State::error, so the colour scheme is still reported while the other queries fail.
std::optional<bool> SimSystemFacts::prefers_light_colours() {
    std::lock_guard guard(lock_);
    return state_.prefers_light;
}

}  // namespace brimvale::platform::sim
