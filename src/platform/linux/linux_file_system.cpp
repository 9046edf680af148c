// The real file system: POSIX calls, so that each failure keeps its errno.

#include "platform/file_system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to run before any other call that may change it, close included.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one descriptor from construction until close() or the destructor. The destructor drops the
// result of the close, so a caller that needs to know about a late write error calls close()
// itself.
class PosixFile final : public WritableFile {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override { (void)close(); }

    // Loops until the kernel has taken all bytes, since one write may accept only part of them. On
    // an error the bytes already accepted stay in the file. An empty view succeeds without a
    // system call.
    tl::expected<void, std::error_code> write(std::string_view bytes) override {
        if (fd_ < 0) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return tl::unexpected(last_error());
            }
            // With 10 bytes given and 4 accepted, the next round writes the remaining 6.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Flushes the file itself; the name of a newly made file lives in its folder, which
    // sync_directory or the folder's own sync flushes.
    tl::expected<void, std::error_code> sync() override {
        if (fd_ < 0) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
        if (::fsync(fd_) != 0) return tl::unexpected(last_error());
        return {};
    }

    tl::expected<void, std::error_code> close() override {
        if (fd_ < 0) return {};
        const int fd = fd_;
        // Cleared before the close, whose result does not matter here: Linux gives the number back
        // even when close reports an error, and a second close could hit a descriptor opened
        // since. A repeated close() therefore succeeds and does nothing.
        fd_ = -1;
        if (::close(fd) != 0) return tl::unexpected(last_error());
        return {};
    }

private:
    int fd_;
};

// Files and folders the program creates are the user's only: they hold what
// was dictated, settings with credentials, logs.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;

// The mode counts only when the call creates the file, and the umask can still take bits from it;
// a file that already exists keeps its own. O_CLOEXEC keeps the descriptor out of programs started
// by exec.
tl::expected<std::unique_ptr<WritableFile>, std::error_code> open_with(const fs::path& path, int flags,
                                                                       mode_t mode = kNewFileMode) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return tl::unexpected(last_error());
    return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd));
}

// An inode number is unique only within its file system, so the device number has to go with it:
// inode 12 on two mounted disks is two different files.
FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Works on an open folder descriptor, which it owns and closes. Entry names are resolved against
// that descriptor, so the calls keep reaching the same folder even if it is renamed or its path is
// replaced; path_ is only what the folder was opened as. Copying is ruled out because two owners
// would close the same descriptor.
class PosixFolder final : public OpenFolder {
public:
    PosixFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    ~PosixFolder() override { ::close(fd_); }
    PosixFolder(const PosixFolder&) = delete;
    PosixFolder& operator=(const PosixFolder&) = delete;

    const fs::path& path() const override { return path_; }

    tl::expected<FileIdentity, std::error_code> identity() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return tl::unexpected(last_error());
        return identity_of(st);
    }

    // Describes the entry itself, not what a symbolic link points to.
    tl::expected<FolderEntry, std::error_code> entry(const std::string& name) override {
        struct stat st {};
        if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing name is an answer, not an error: the caller gets a default FolderEntry.
            if (errno == ENOENT) return FolderEntry{};
            return tl::unexpected(last_error());
        }
        FolderEntry out;
        out.identity = identity_of(st);
        out.links = static_cast<std::uint64_t>(st.st_nlink);
        if (S_ISREG(st.st_mode)) {
            out.kind = FolderEntry::Kind::Regular;
        } else if (S_ISDIR(st.st_mode)) {
            out.kind = FolderEntry::Kind::Directory;
        } else if (S_ISLNK(st.st_mode)) {
            out.kind = FolderEntry::Kind::Link;
        } else {
            out.kind = FolderEntry::Kind::Other;
        }
        return out;
    }

    // O_EXCL makes the call fail when the name exists in any form, a dangling link included, so
    // success means this call made the file. The umask still applies to the mode. The name should
    // be relative, as openat ignores the folder descriptor for an absolute path.
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> create_new(const std::string& name,
                                                                             unsigned mode) override {
        const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(mode));
        if (fd < 0) return tl::unexpected(last_error());
        return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd));
    }

    // Both names are resolved in this folder; an existing file under the new name is replaced in
    // one step.
    tl::expected<void, std::error_code> rename(const std::string& from, const std::string& to) override {
        if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return tl::unexpected(last_error());
        return {};
    }

    // Without AT_REMOVEDIR this removes files and links but refuses folders.
    tl::expected<void, std::error_code> remove(const std::string& name) override {
        if (::unlinkat(fd_, name.c_str(), 0) != 0) return tl::unexpected(last_error());
        return {};
    }

    tl::expected<void, std::error_code> sync() override {
        if (::fsync(fd_) != 0) return tl::unexpected(last_error());
        return {};
    }

private:
    int fd_;
    fs::path path_;
};

// Keeps no fields, so no call depends on an earlier one. Calls taking a path follow symbolic links
// unless their flags or system call say otherwise.
class LinuxFileSystem final : public FileSystem {
public:
    // Reads up to the end of the file with no size limit, and accepts anything but a folder;
    // read_regular_file is the bounded and stricter way.
    tl::expected<std::string, std::error_code> read_file(const fs::path& path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return tl::unexpected(last_error());
        struct stat st {};
        // Linux lets a folder be opened for reading and fails only at the read, so it is sorted
        // out here with a clear error.
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
        }
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                const auto ec = last_error();
                ::close(fd);
                return tl::unexpected(ec);
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    // Checks the type twice: by path before opening, and on the descriptor afterwards, because the
    // path may name something else by then. Only the second check speaks for the file that is
    // actually read.
    tl::expected<std::string, std::error_code> read_regular_file(const fs::path& path,
                                                                 std::uint64_t max_bytes) override {
        const auto not_regular = std::make_error_code(std::errc::not_supported);
        const auto too_large = std::make_error_code(std::errc::file_too_large);
        // Looked at before opening: opening some devices has effects of its own.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return tl::unexpected(last_error());
        if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular);
        // O_NONBLOCK: a pipe put in its place since cannot hold the open.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return tl::unexpected(last_error());
        auto fail = [fd](std::error_code ec) {
            ::close(fd);
            return tl::unexpected(ec);
        };
        if (::fstat(fd, &st) != 0) return fail(last_error());
        if (!S_ISREG(st.st_mode)) return fail(not_regular);
        // A file of exactly max_bytes passes. With a limit of 100, a size of 101 is turned away
        // before anything is read.
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(too_large);
        std::string out;
        // The size only saves reallocations; the loop goes on to the real end, since files such as
        // those in /proc report a size of 0 and still have content.
        out.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(last_error());
            }
            if (n == 0) break;
            // The file may grow while it is read.
            if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(too_large);
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    // An existing file is emptied by the open itself, so its old content is gone before the first
    // write.
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> open_for_write(const fs::path& path) override {
        return open_with(path, O_WRONLY | O_CREAT | O_TRUNC);
    }

    // Fails if anything already sits at the path, a symbolic link included, instead of opening it.
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> create_new(const fs::path& path,
                                                                             unsigned mode) override {
        return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
    }

    // With O_APPEND the kernel moves to the end at each write, so text another writer has added in
    // the meantime is not overwritten.
    tl::expected<std::unique_ptr<WritableFile>, std::error_code> open_for_append(const fs::path& path) override {
        return open_with(path, O_WRONLY | O_CREAT | O_APPEND);
    }

    // Replaces an existing target file in one step, but only within one file system; across two it
    // fails with EXDEV.
    tl::expected<void, std::error_code> rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(last_error());
        return {};
    }

    tl::expected<void, std::error_code> remove(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) return tl::unexpected(last_error());
        return {};
    }

    // The overload with an error code reports failures of the copy without throwing. An existing
    // target file is overwritten.
    tl::expected<void, std::error_code> copy_file(const fs::path& from, const fs::path& to) override {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return tl::unexpected(ec);
        return {};
    }

    tl::expected<void, std::error_code> create_directories(const fs::path& path) override {
        std::error_code ec;
        // Each missing folder from the outermost in, made for the user only.
        // A folder that cannot be made (no right to write its parent) may
        // exist all the same; only the end result decides.
        std::error_code refused;
        // Grows by one part per round: for /a/b/c the folders tried are /a, /a/b and /a/b/c. The
        // root and dot parts are added to the path but not made.
        fs::path partial;
        for (const auto& part : path.lexically_normal()) {
            partial /= part;
            if (part.empty() || part == "/" || part == "." || part == "..") continue;
            if (::mkdir(partial.c_str(), kNewFolderMode) != 0 && errno != EEXIST) refused = last_error();
        }
        // A file already sitting at the path is a failure for every caller.
        if (!fs::is_directory(path, ec)) {
            // The mkdir error comes first because it tells why the folder is absent. If several
            // parts were refused, the last one is reported.
            if (refused) return tl::unexpected(refused);
            return tl::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
        }
        return {};
    }

    // Makes created, renamed or removed names in the folder durable, which syncing the file alone
    // does not promise.
    tl::expected<void, std::error_code> sync_directory(const fs::path& path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return tl::unexpected(last_error());
        const int rc = ::fsync(fd);
        // Taken before the close, which could change errno; it means something only when rc is not
        // 0.
        const auto ec = last_error();
        ::close(fd);
        if (rc != 0) return tl::unexpected(ec);
        return {};
    }

    // Follows links, so a link to a file counts as Regular and a dangling one as Missing.
    tl::expected<FileKind, std::error_code> kind(const fs::path& path) override {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // ENOTDIR means a parent in the path is a file, so nothing can exist below it.
            if (errno == ENOENT || errno == ENOTDIR) return FileKind::Missing;
            return tl::unexpected(last_error());
        }
        if (S_ISREG(st.st_mode)) return FileKind::Regular;
        if (S_ISDIR(st.st_mode)) return FileKind::Directory;
        return FileKind::Other;
    }

    // Stops at the first real entry. False also covers a folder that is missing or cannot be
    // opened, so it does not prove that the folder is empty.
    bool has_entries(const fs::path& path) override {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return false;
        bool found = false;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                found = true;
                break;
            }
        }
        ::closedir(dir);
        return found;
    }

    // Walks down from the root one part at a time, because O_NOFOLLOW on a single open would check
    // only the last part. For /a/b it opens /, then a inside it, then b inside that; a link at any
    // step ends the walk with an error.
    tl::expected<std::unique_ptr<OpenFolder>, std::error_code> open_folder_without_links(
        const fs::path& path) override {
        if (!path.is_absolute()) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::open("/", kFlags);
        if (fd < 0) return tl::unexpected(last_error());
        for (const auto& part : path.relative_path()) {
            if (part.empty() || part == ".") continue;
            // ".." would climb out of what was checked; canonical paths hold none.
            if (part == "..") {
                ::close(fd);
                return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
            }
            const int next = ::openat(fd, part.c_str(), kFlags);
            // Saved before the parent is closed, which could change errno. Closing the parent in
            // each round leaves only the newest descriptor open.
            const auto ec = last_error();
            ::close(fd);
            if (next < 0) return tl::unexpected(ec);
            fd = next;
        }
        // The descriptor now belongs to the PosixFolder, which closes it.
        return std::unique_ptr<OpenFolder>(std::make_unique<PosixFolder>(fd, path));
    }

    // Gives no target both for a missing path and for one that is not a link; only other failures
    // are errors. The target is returned as the link stores it, so a relative one counts from the
    // link's folder.
    tl::expected<std::optional<fs::path>, std::error_code> link_target(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return std::optional<fs::path>{};
            return tl::unexpected(last_error());
        }
        if (!S_ISLNK(st.st_mode)) return std::optional<fs::path>{};
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return tl::unexpected(ec);
        return std::optional<fs::path>{std::move(target)};
    }

    // The target is stored as given and need not exist; an existing entry at the link path makes
    // the call fail.
    tl::expected<void, std::error_code> create_symlink(const fs::path& target, const fs::path& link) override {
        if (::symlink(target.c_str(), link.c_str()) != 0) return tl::unexpected(last_error());
        return {};
    }
};

}  // namespace

std::shared_ptr<FileSystem> make_linux_file_system() { return std::make_shared<LinuxFileSystem>(); }

}  // namespace brimvale::platform
