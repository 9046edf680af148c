#pragma once
// A desktop that remembers which programs it was asked to start. Every start
// succeeds unless a test refused that program.

#include "platform/program_launcher.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::sim {

struct SpawnedProgram {
    std::string program;  // as named, or the path
    ProgramLookup lookup = ProgramLookup::SearchPath;
    std::vector<std::string> arguments;  // after argv[0]
};

class SimProgramLauncher : public ProgramLauncher {
public:
    tl::expected<void, SpawnError> spawn(const std::string& program, ProgramLookup lookup) override;
    tl::expected<void, SpawnError> spawn_with_arguments(const std::string& program, ProgramLookup lookup,
                                                        const std::vector<std::string>& arguments) override;

    // The programs started, oldest first (refused ones are not listed).
    std::vector<SpawnedProgram> spawned() const;
    // Starting `program` fails with the system error `error` from now on
    // (nothing: it starts again).
    void refuse(const std::string& program, std::optional<int> error);

private:
    mutable std::mutex lock_;
    std::vector<SpawnedProgram> spawned_;
    std::map<std::string, int> refused_;
};

}  // namespace brimvale::platform::sim
