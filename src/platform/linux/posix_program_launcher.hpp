#pragma once
// Starting programs with posix_spawn / posix_spawnp (vfork-style, reporting a
// failed exec to the caller), in a session of their own.

#include "platform/program_launcher.hpp"

namespace brimvale::platform::linux {

class PosixProgramLauncher : public ProgramLauncher {
public:
    tl::expected<void, SpawnError> spawn(const std::string& program, ProgramLookup lookup) override;
    tl::expected<void, SpawnError> spawn_with_arguments(const std::string& program, ProgramLookup lookup,
                                                        const std::vector<std::string>& arguments) override;
};

}  // namespace brimvale::platform::linux
