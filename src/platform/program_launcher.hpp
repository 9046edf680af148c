#pragma once
// Starting another program directly, without a command interpreter.

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace brimvale::platform {

// How the program is found.
enum class ProgramLookup {
    SearchPath,   // a bare name, looked up in the directories of PATH
    LiteralPath,  // the file at exactly this path (relative to the working folder when not absolute)
};

// Why a program could not be started: the system's error number and its text.
struct SpawnError {
    int system_error = 0;
    std::string message;
};

class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;

    // Starts `program` as a new process with no arguments (its own name as
    // argv[0]), inheriting the environment, the working folder and the three
    // standard streams; no other open file of this process is passed on.
    // Answers once the program's file has been started, or why it could not
    // be. The process is neither waited for nor kept: it is reaped in the
    // background when it ends.
    virtual tl::expected<void, SpawnError> spawn(const std::string& program, ProgramLookup lookup) = 0;
    // The same with `arguments` after argv[0], each passed as one argument.
    virtual tl::expected<void, SpawnError> spawn_with_arguments(const std::string& program, ProgramLookup lookup,
                                                                const std::vector<std::string>& arguments) = 0;
};

}  // namespace brimvale::platform
