#pragma once
// Simulated file system: the real disk (tests work in their own temporary
// folders, which the inotify watcher and outside programs can also see) with
// failures injected on cue. A rule names an operation, optionally a path, the
// error to report and how many times; an operation that matches a rule fails
// without touching the disk.

#include "platform/file_system.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace brimvale::platform::sim {

enum class FsOp {
    Read,
    OpenWrite,  // also the exclusive creation of a new file
    OpenAppend,
    Write,  // a write into a file opened for writing or appending
    Sync,   // fsync of such a file
    Close,
    Rename,  // matched against the source path
    Remove,
    Copy,  // matched against the target path
    CreateDirectories,
    SyncDirectory,  // also the flush of an open folder
    Kind,
    OpenFolder,  // open_folder_without_links
    LinkTarget,
    CreateSymlink,  // matched against the link's path
};

class SimFileSystem final : public FileSystem {
public:
    SimFileSystem();

    // Makes `op` fail with `error`. An empty `path` matches every path; a
    // path also matches the temporary files that write_file_durably makes
    // for it, so a test names the file it writes, not a random name;
    // `times` < 0 keeps the rule until `clear_failures`.
    void fail(FsOp op, std::filesystem::path path, std::error_code error, int times = -1);
    void clear_failures();
    // How many operations a rule has failed so far, all rules together.
    int failures_reported() const;
    // Called on the reading thread after every successful read_file, before
    // the bytes are returned: lets a test hold a reader between its read and
    // what it does with the bytes.
    void set_after_read(std::function<void(const std::filesystem::path&)> hook);

    tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) override;
    // Matched by FsOp::Read rules too.
    tl::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                 std::uint64_t max_bytes) override;
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> open_for_write(
        const std::filesystem::path& path) override;
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> create_new(const std::filesystem::path& path,
                                                                             unsigned mode) override;
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> open_for_append(
        const std::filesystem::path& path) override;
    tl::expected<void, std::error_code> rename(const std::filesystem::path& from,
                                               const std::filesystem::path& to) override;
    tl::expected<void, std::error_code> remove(const std::filesystem::path& path) override;
    tl::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) override;
    tl::expected<void, std::error_code> create_directories(const std::filesystem::path& path) override;
    tl::expected<void, std::error_code> sync_directory(const std::filesystem::path& path) override;
    tl::expected<FileKind, std::error_code> kind(const std::filesystem::path& path) override;
    bool has_entries(const std::filesystem::path& path) override;
    // The folder's own operations match rules by the path of the entry they
    // name (folder / name), as the path-taking operations do.
    tl::expected<std::unique_ptr<OpenFolder>, std::error_code> open_folder_without_links(
        const std::filesystem::path& path) override;
    tl::expected<std::optional<std::filesystem::path>, std::error_code> link_target(
        const std::filesystem::path& path) override;
    tl::expected<void, std::error_code> create_symlink(const std::filesystem::path& target,
                                                       const std::filesystem::path& link) override;

    // Internal: the injected error for (op, path), consuming one use of the rule.
    std::error_code take_failure(FsOp op, const std::filesystem::path& path);

private:
    struct Rule {
        FsOp op;
        std::filesystem::path path;
        std::error_code error;
        int remaining;
    };
    std::shared_ptr<FileSystem> real_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    int reported_ = 0;
    std::function<void(const std::filesystem::path&)> after_read_;
};

}  // namespace brimvale::platform::sim
