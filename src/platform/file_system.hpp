#pragma once
// File-system service: the file operations whose failures the settings store,
// the data-path probe and the crash spool must handle. Behind an interface so
// that a test can make a write, a flush or a rename fail on cue; tests run as
// root, where file modes cannot fake a refusal.
//
// Every operation reports failures as an OS error code and never throws.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brimvale::platform {

// A file opened for writing. Closing happens on destruction; `close` reports
// the outcome when the caller cares.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Writes all of `bytes` (retrying short writes).
    virtual tl::expected<void, std::error_code> write(std::string_view bytes) = 0;
    // Pushes the file's data to the storage device (fsync).
    virtual tl::expected<void, std::error_code> sync() = 0;
    virtual tl::expected<void, std::error_code> close() = 0;
};

enum class FileKind { Missing, Regular, Directory, Other };

// Which file an entry is: its device and inode (two names of one file, hard
// links, have the same).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What an entry of a folder is, the entry itself (a link is not followed).
struct FolderEntry {
    enum class Kind { Missing, Regular, Directory, Link, Other };
    Kind kind = Kind::Missing;
    FileIdentity identity;
    std::uint64_t links = 0;  // hard links to the file
};

// A folder held open: every operation names an entry inside this very
// folder, whatever has been renamed or linked in place of its path since it
// was opened. Names are single components.
class OpenFolder {
public:
    virtual ~OpenFolder() = default;
    // The path the folder was opened at (for messages and failure rules).
    virtual const std::filesystem::path& path() const = 0;
    virtual tl::expected<FileIdentity, std::error_code> identity() = 0;
    virtual tl::expected<FolderEntry, std::error_code> entry(const std::string& name) = 0;
    // As FileSystem::create_new, inside this folder.
    virtual tl::expected<std::unique_ptr<WritableFile>, std::error_code> create_new(const std::string& name,
                                                                                     unsigned mode) = 0;
    // Renames `from` over `to`, both inside this folder.
    virtual tl::expected<void, std::error_code> rename(const std::string& from, const std::string& to) = 0;
    virtual tl::expected<void, std::error_code> remove(const std::string& name) = 0;
    // Flushes the folder's entries.
    virtual tl::expected<void, std::error_code> sync() = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The whole file as bytes. A missing file gives errc::no_such_file_or_directory.
    virtual tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) = 0;
    // The whole of a regular file (links followed) of at most `max_bytes`
    // bytes, for files anyone may have replaced: it never waits on a pipe or
    // a device and never holds more than `max_bytes` in memory. Errors: a
    // missing file errc::no_such_file_or_directory; anything but a regular
    // file (a folder, a pipe, a device, a socket) errc::not_supported; a
    // longer file errc::file_too_large.
    virtual tl::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                         std::uint64_t max_bytes) = 0;
    // Creates or truncates `path` for writing.
    virtual tl::expected<std::unique_ptr<WritableFile>, std::error_code> open_for_write(
        const std::filesystem::path& path) = 0;
    // Creates `path`, which must not exist yet, for writing with permission
    // bits `mode` (O_EXCL | O_NOFOLLOW): an existing file or a symbolic link
    // there is an error, so the call never writes through someone else's link.
    virtual tl::expected<std::unique_ptr<WritableFile>, std::error_code> create_new(
        const std::filesystem::path& path, unsigned mode) = 0;
    // Opens `path` for appending, creating it when missing.
    virtual tl::expected<std::unique_ptr<WritableFile>, std::error_code> open_for_append(
        const std::filesystem::path& path) = 0;
    // Renames `from` over `to`, replacing an existing file atomically.
    virtual tl::expected<void, std::error_code> rename(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) = 0;
    // Removes a file; a missing file is an error (callers that do not care ignore it).
    virtual tl::expected<void, std::error_code> remove(const std::filesystem::path& path) = 0;
    // Copies a regular file, replacing the target.
    virtual tl::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) = 0;
    // Creates the folder and its missing parents; an existing folder is success.
    virtual tl::expected<void, std::error_code> create_directories(const std::filesystem::path& path) = 0;
    // Flushes a folder's entries (after a rename inside it).
    virtual tl::expected<void, std::error_code> sync_directory(const std::filesystem::path& path) = 0;
    // What is at `path`, following symbolic links. A failing query is an error;
    // a missing entry is FileKind::Missing.
    virtual tl::expected<FileKind, std::error_code> kind(const std::filesystem::path& path) = 0;
    // True when `path` is a folder that can be listed and has at least one entry.
    virtual bool has_entries(const std::filesystem::path& path) = 0;
    // Opens the folder at the absolute `path` one component at a time from
    // the root, following no symbolic link on the way (O_NOFOLLOW |
    // O_DIRECTORY): a link anywhere in it gives errc::too_many_symbolic_link_levels
    // or errc::not_a_directory, so a path checked in its canonical form is
    // the folder that is written. A relative path is errc::invalid_argument.
    virtual tl::expected<std::unique_ptr<OpenFolder>, std::error_code> open_folder_without_links(
        const std::filesystem::path& path) = 0;
    // What the symbolic link at `path` points to, as written in the link;
    // nothing when `path` is no link (or is missing).
    virtual tl::expected<std::optional<std::filesystem::path>, std::error_code> link_target(
        const std::filesystem::path& path) = 0;
    // Creates the symbolic link `link` pointing at `target`; an existing entry
    // at `link` is an error (errc::file_exists).
    virtual tl::expected<void, std::error_code> create_symlink(const std::filesystem::path& target,
                                                               const std::filesystem::path& link) = 0;
};

// The real file system.
std::shared_ptr<FileSystem> make_linux_file_system();

// The file system that the program's own code uses: the one installed with
// install_file_system, else the platform's (Platform::file_system), else the
// real one.
FileSystem& file_system();

// Installs `fs` in front of the platform's file system (nullptr removes it).
// Used by tests that inject failures without building a whole platform.
void install_file_system(std::shared_ptr<FileSystem> fs);

}  // namespace brimvale::platform
