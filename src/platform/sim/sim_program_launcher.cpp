/*
 * Logs requests to start programs without running anything. spawn is the case with no arguments,
 * so both ways in share one refusal check and one log.
 */
#include "platform/sim/sim_program_launcher.hpp"

#include <cstring>

namespace brimvale::platform::sim {

tl::expected<void, SpawnError> SimProgramLauncher::spawn(const std::string& program, ProgramLookup lookup) {
    return spawn_with_arguments(program, lookup, {});
}

tl::expected<void, SpawnError> SimProgramLauncher::spawn_with_arguments(const std::string& program,
                                                                        ProgramLookup lookup,
                                                                        const std::vector<std::string>& arguments) {
    std::lock_guard guard(lock_);
    // The match is on the exact string: refusing "editor" does not refuse "/usr/bin/editor". A
    // refused start returns before it is logged.
    if (const auto it = refused_.find(program); it != refused_.end()) {
        return tl::unexpected(SpawnError{it->second, std::strerror(it->second)});
    }
    spawned_.push_back({program, lookup, arguments});
    return {};
}

std::vector<SpawnedProgram> SimProgramLauncher::spawned() const {
    std::lock_guard guard(lock_);
    return spawned_;
}

void SimProgramLauncher::refuse(const std::string& program, std::optional<int> error) {
    std::lock_guard guard(lock_);
    // A second refusal of the same program replaces its error number.
    if (error) refused_[program] = *error;
    else refused_.erase(program);
}

}  // namespace brimvale::platform::sim
