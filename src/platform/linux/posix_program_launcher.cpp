#include "platform/linux/posix_program_launcher.hpp"

#include "platform/linux/own_environment.hpp"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>


namespace brimvale::platform::linux {
namespace {

// The first descriptor the child does not inherit: 0 to 2 are the standard streams.
constexpr int kFirstPrivateDescriptor = 3;

SpawnError error_of(int code) { return SpawnError{code, std::strerror(code)}; }

// Collects the exit status when the program ends, so that it does not linger
// as a zombie; the thread holds nothing else and never delays the caller.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

tl::expected<void, SpawnError> PosixProgramLauncher::spawn(const std::string& program, ProgramLookup lookup) {
    return spawn_with_arguments(program, lookup, {});
}

tl::expected<void, SpawnError> PosixProgramLauncher::spawn_with_arguments(const std::string& program,
                                                                          ProgramLookup lookup,
                                                                          const std::vector<std::string>& arguments) {
    if (program.empty()) return tl::unexpected(error_of(ENOENT));

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return tl::unexpected(error_of(rc));
    // Sockets, pipes and database files of this process stay here.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, kFirstPrivateDescriptor); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return tl::unexpected(error_of(rc));
    }
    posix_spawnattr_t attributes;
    if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return tl::unexpected(error_of(rc));
    }
    // Its own session: the program outlives this one and ignores its terminal's signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::vector<std::string> strings;
    strings.reserve(arguments.size() + 1);
    strings.push_back(program);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The user's own environment, with what this process set for itself undone.
    ChildEnvironment environment;
    pid_t pid = 0;
    const int rc = lookup == ProgramLookup::SearchPath
                       ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.envp())
                       : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environment.envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return tl::unexpected(error_of(rc));
    reap_in_background(pid);
    return {};
}

}  // namespace brimvale::platform::linux
