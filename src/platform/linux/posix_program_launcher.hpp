#pragma once
// Starting programs with posix_spawn / posix_spawnp (vfork-style, reporting a
// failed exec to the caller), in a session of their own.

#include "platform/program_launcher.hpp"

namespace brimvale::platform::linux {

class PosixProgramLauncher : public ProgramLauncher {
public:
    tl::expected<void, SpawnError> spawn(const std::string& program, ProgramLookup lookup) override;
};

}  // namespace brimvale::platform::linux
