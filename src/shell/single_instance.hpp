#pragma once
// The single-instance guard: the first instance listens on a Unix socket;
// a later launch connects, hands over its argument list and working folder,
// waits for the acknowledgement and ends. The first instance only accepts
// peers of its own user (SO_PEERCRED), and reads at most kMaxMessageBytes
// from each.
//
// Where the socket lives: in the automated-run mode inside the data folder
// (so parallel test instances, each with its own data folder, never meet);
// otherwise $XDG_RUNTIME_DIR/brimvale/, or, without a runtime folder,
// /tmp/brimvale-<uid>/, a folder that must be ours and closed to others.
// Log target `brimvale_lib::shell::single_instance`.

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace brimvale::shell {

inline constexpr const char* kInstanceSocketName = "instance.sock";
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Called in the first instance, on the guard's own thread, for every later
// launch: its arguments (argv without the program) and working folder.
using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::filesystem::path& working_dir)>;

// Keeps the listening socket; destroying it stops listening and removes the
// socket file.
class SingleInstanceGuard {
public:
    virtual ~SingleInstanceGuard() = default;
};

// The later launch's outcome: its request reached the first instance.
struct ForwardedToFirstInstance {};

using InstanceClaim = std::variant<std::unique_ptr<SingleInstanceGuard>, ForwardedToFirstInstance>;

// The socket's path. Errors: a fallback folder that cannot be made private.
tl::expected<std::filesystem::path, std::string> instance_socket_path(bool automated_run,
                                                                      const std::filesystem::path& data_dir);

// Becomes the first instance (a stale socket left by a crash is replaced),
// or forwards `args` and `working_dir` to the running one. Errors: the
// socket cannot be created or bound, or the running instance did not
// acknowledge.
tl::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& socket_path,
                                                               const std::vector<std::string>& args,
                                                               const std::filesystem::path& working_dir,
                                                               SecondInstanceHandler on_second_instance);

}  // namespace brimvale::shell
