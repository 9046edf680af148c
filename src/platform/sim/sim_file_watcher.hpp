#pragma once
// Simulated file watching. Files are real even in the simulation, so by
// default every watch also watches the real file (inotify); a test can in
// addition inject changes and make the next watch fail.

#include "platform/file_watcher.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform::sim {

class SimFileWatcher : public FileWatcher {
public:
    explicit SimFileWatcher(bool watch_real_files = true);

    Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& target,
                                            FileChangeCallback on_change) override;

    // Delivers `change` (or an error) on the calling thread to every active
    // watch whose target is exactly `target`; answers how many got it.
    std::size_t inject(const std::filesystem::path& target, const Result<FileChange>& change);
    // The next watch() fails with `error`.
    void fail_next_watch(std::string error);
    std::size_t active_watches() const;

    struct Entry;

private:
    bool real_files_;
    mutable std::mutex lock_;
    std::vector<std::weak_ptr<Entry>> entries_;
    std::optional<std::string> next_error_;
};

}  // namespace brimvale::platform::sim
