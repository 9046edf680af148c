#pragma once
// Variables of the environment this process sets for itself alone at start
// (GDK_BACKEND, which must allow X11 for the shell's windows), and the
// environment the programs it starts get: the same, with each such variable
// back at the value it had when this process started, so that a program the
// user's choice was meant for still gets it.

#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::linux {

struct OwnOverride {
    std::string name;
    std::string original;
    std::string own;
};

// Sets `name` to `own` in this process's environment and remembers the value
// it had (the first one, when called again for the same name). Called before
// any thread that reads the environment runs.
void override_for_own_process(const std::string& name, const std::string& own);

// The variables overridden so far, in the order they were.
std::vector<OwnOverride> own_overrides();

// `environment` ("NAME=value" entries) with every overridden variable back at
// its original value.
std::vector<std::string> restore_overridden(std::vector<std::string> environment,
                                            const std::vector<OwnOverride>& overrides);

// This process's environment as a program it starts gets it.
std::vector<std::string> child_environment();

// child_environment() as the array posix_spawn takes; kept alive with it.
class ChildEnvironment {
public:
    ChildEnvironment();
    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace brimvale::platform::linux
