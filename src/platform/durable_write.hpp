#pragma once
// The one way the program replaces a file it owns (settings, calibration,
// exported text, the bridge file, autostart entries, migrated files): after a
// crash, a full disk or a failed flush the file holds either its old content
// or all of the new one, never a part.
// Goes through platform::file_system(), so the simulation fails it on cue.

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace brimvale::platform {

// The step of a durable write that failed.
enum class DurableWriteStep { CreateTemp, Write, Flush, Close, Rename, FlushFolder };

struct DurableWriteError {
    DurableWriteStep step = DurableWriteStep::CreateTemp;
    std::filesystem::path temp;  // the temporary file of the attempt
    std::error_code error;
    // "<what failed> <path>: <system message>", for logs and plain errors.
    std::string message() const;
};

struct DurableWriteOptions {
    // Permission bits of the new file: the user's only, as for every file
    // the program writes.
    unsigned mode = 0600;
    // Runs once the temporary file is complete, just before the rename (the
    // settings store marks its own write here so its watcher ignores it).
    std::function<void()> before_rename;
    // A device that cannot flush a file (EINVAL, ENOTSUP, EOPNOTSUPP: pipes,
    // some FUSE and network file systems) counts as flushed; this is told.
    std::function<void(std::error_code)> on_flush_unsupported;
};

// Replaces `target` with `bytes`: a temporary file with a random name in the
// same folder, created exclusively and never through a symbolic link, is
// written, flushed, closed and renamed over `target`; then the folder is
// flushed so the rename survives a power cut. On any failure before the
// rename the temporary file is removed and `target` is untouched. A failed
// folder flush is reported with the new content already in place.
tl::expected<void, DurableWriteError> write_file_durably(const std::filesystem::path& target,
                                                         std::string_view bytes,
                                                         const DurableWriteOptions& options = {});

// True when `path` is a temporary file that write_file_durably makes for
// `target` (the simulation matches failure rules with it).
bool is_durable_temp_for(const std::filesystem::path& path, const std::filesystem::path& target);

}  // namespace brimvale::platform
