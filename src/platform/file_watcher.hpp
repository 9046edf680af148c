#pragma once
// Notifications of changes to a file or to the entries of a folder.

#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace brimvale::platform {

enum class FileChangeKind {
    Created,
    Modified,  // content written (a save may bring several: truncation, each write)
    Written,   // closed after being opened for writing: one save is complete
    Renamed,   // moved into the watched name (or the watched folder itself moved)
    Removed,   // deleted, or moved away from the watched name
    Other,     // metadata and the like
};

struct FileChange {
    FileChangeKind kind = FileChangeKind::Other;
    std::vector<std::filesystem::path> paths;  // the affected paths
};

// Called on the watch's own thread with every change or a watch error (the
// watch goes on after an error).
using FileChangeCallback = std::function<void(const Result<FileChange>&)>;

class FileWatch {
public:
    // Stops the watch, as stop() does.
    virtual ~FileWatch() = default;
    // After it returns no callback runs (unless called from within the
    // callback). Idempotent.
    virtual void stop() = 0;
};

class FileWatcher {
public:
    virtual ~FileWatcher() = default;

    // Watches `target`: a file (changes of that name in its folder, so a file
    // replaced by a rename keeps being watched; the file need not exist yet,
    // its folder must) or a folder (changes of its direct entries). Fails when
    // the watch cannot be set up.
    virtual Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& target,
                                                    FileChangeCallback on_change) = 0;
};

}  // namespace brimvale::platform
