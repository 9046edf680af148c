/*
 * Reports changes to a folder, or to one file in it, through a callback run on a thread of the
 * watch's own. The inotify watch is put on the folder in both cases; for a file, dispatch() drops
 * events about other names. The thread polls inotify together with an eventfd that stop() writes
 * to. Errors go to the same callback, and those that end the watch end the thread.
 */
#include "platform/linux/inotify_file_watcher.hpp"

#include "log/log.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::file_watcher";

// The two SELF events concern the folder itself. IN_IGNORED and IN_Q_OVERFLOW are handled below
// but not requested, as the kernel sends them unasked.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// 64 KiB of events per read: far above what one poll wake-up brings.
constexpr std::size_t kReadBuffer = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

// Owned jointly by the watch and its thread, so a watch stopped from inside
// its own callback can let the thread finish alone.
struct WatchState {
    int inotify_fd = -1;
    int stop_fd = -1;
    std::filesystem::path folder;
    std::optional<std::string> name;  // watching one file of the folder
    FileChangeCallback on_change;

    // Also closes the descriptors when watch() fails halfway; -1 marks one never opened.
    ~WatchState() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }
};

// The first match wins, so a mask with several bits yields one kind.
std::optional<FileChangeKind> kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return FileChangeKind::Created;
    if (mask & IN_MODIFY) return FileChangeKind::Modified;
    // A name moved away is gone from the watched place, as a deletion is;
    // a name moved in (an editor's write-then-rename) is a new file there.
    if (mask & (IN_MOVED_TO | IN_MOVE_SELF)) return FileChangeKind::Renamed;
    if (mask & (IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF)) return FileChangeKind::Removed;
    if (mask & IN_CLOSE_WRITE) return FileChangeKind::Written;
    if (mask & IN_ATTRIB) return FileChangeKind::Other;
    return std::nullopt;
}

// Returns false when the watch has ended (its folder is gone).
bool dispatch(WatchState& s, const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
        s.on_change(fail("file watch queue overflowed; changes were lost"));
        return true;
    }
    // The kernel sends this once the watch is removed, for instance after the folder's deletion,
    // and nothing follows it.
    if (ev.mask & IN_IGNORED) {
        s.on_change(fail("watch ended: " + s.folder.string() + " is gone"));
        return false;
    }
    const bool about_folder = (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    // The name is padded with NULs up to `len`, so it is read as a C string.
    const std::string entry = ev.len > 0 ? std::string(ev.name) : std::string();
    // Events about the folder pass even when one file is watched, since losing the folder affects
    // that file too.
    if (!about_folder && s.name && entry != *s.name) return true;
    auto kind = kind_of(ev.mask);
    if (!kind) return true;
    FileChange change;
    change.kind = *kind;
    change.paths.push_back(about_folder || entry.empty() ? s.folder : s.folder / entry);
    s.on_change(change);
    return true;
}

void watch_loop(std::shared_ptr<WatchState> s) {
    // Static per thread, which keeps 64 KiB off the stack; the alignment allows reading events in
    // place.
    alignas(inotify_event) static thread_local char buffer[kReadBuffer];
    pollfd fds[2] = {{s->inotify_fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            s->on_change(fail("file watch failed: " + errno_text(errno)));
            return;
        }
        // Checked before inotify, so a stop wins over events still waiting to be read.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const ssize_t n = ::read(s->inotify_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            s->on_change(fail("file watch failed: " + errno_text(errno)));
            return;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            if (!dispatch(*s, *ev)) return;
            // Events vary in size: "a.txt" is padded to 16 bytes, which with the 16-byte header
            // makes a step of 32.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

class InotifyWatch : public FileWatch {
public:
    InotifyWatch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {
        // Started in the body, when all members are initialised. The callback may therefore run
        // before watch() has returned.
        thread_ = std::thread(watch_loop, state_);
    }
    ~InotifyWatch() override { stop(); }

    void stop() override {
        // Makes stop() harmless to repeat, as the destructor calls it again after an explicit
        // stop.
        if (stopped_.exchange(true)) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state_->stop_fd, &one, sizeof one);
        // A thread cannot join itself. Once detached it still has its own reference to the state,
        // so the descriptors stay open until it ends.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // called from our own callback: the loop ends after it
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::shared_ptr<WatchState> state_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<FileWatch>> InotifyFileWatcher::watch(const std::filesystem::path& target,
                                                            FileChangeCallback on_change) {
    auto state = std::make_shared<WatchState>();
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    const std::filesystem::path path = ec ? target : absolute;
    // A target that does not exist counts as a file, so its creation is reported; its parent
    // folder must exist.
    if (std::filesystem::is_directory(path, ec)) {
        state->folder = path;
    } else {
        state->folder = path.parent_path();
        state->name = path.filename().string();
        if (state->name->empty()) return fail("cannot watch " + target.string() + ": no file name");
    }
    state->on_change = std::move(on_change);
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0) return fail("cannot create file watcher: " + errno_text(errno));
    state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop_fd < 0) return fail("cannot create file watcher: " + errno_text(errno));
    // Watching the folder rather than the file keeps the watch working when the file is replaced
    // by a rename, which would leave a watch on the old inode.
    if (::inotify_add_watch(state->inotify_fd, state->folder.c_str(), kMask) < 0) {
        return fail("cannot watch " + target.string() + ": " + errno_text(errno));
    }
    log::debug(kLog, "watching {}", path.string());
    return std::unique_ptr<FileWatch>(std::make_unique<InotifyWatch>(std::move(state)));
}

}  // namespace brimvale::platform::linux
