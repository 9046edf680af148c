/*
 * Tracks which keys are held on the input devices by reading their kernel events. The first
 * snapshot, wait, device count or added source builds an epoll set, a folder watch and one source
 * per usable event node; later calls reuse them. Draining the epoll set feeds key events into each
 * device's own key set and moves a change counter, and a snapshot merges those sets and marks the
 * counter as seen. A wait compares the counter with that mark, so callers alternate waits with
 * snapshots. One mutex guards all of this, but it is released while a wait sleeps, and waking a
 * waiter does not take it.
 */
#include "platform/linux/evdev_keyboard.hpp"

#include "log/log.hpp"
#include "platform/linux/evdev_keys.hpp"

#include <libevdev/libevdev.h>
#include <linux/input.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/epoll.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::evdev";

// epoll data of the folder watch; devices carry their descriptor.
constexpr std::uint64_t kFolderWatchTag = ~std::uint64_t{0};

// Leaves out the folder's other entries, such as mouse0, js0 or by-path.
bool is_event_node(std::string_view name) { return name.starts_with("event"); }

std::string errno_text(int error) { return std::strerror(error); }

// The codes a device must have one of to be read.
bool has_known_key(const libevdev* dev) {
    // Buttons are EV_KEY codes as well, so a mouse with a middle or side button passes, while a
    // device whose codes all lack a physical key does not.
    if (!libevdev_has_event_type(dev, EV_KEY)) return false;
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
        if (physical_key_of_input_code(code) && libevdev_has_event_code(dev, EV_KEY, code)) return true;
    }
    return false;
}

// Owns both the descriptor and the libevdev handle that reads from it. libevdev_free does not
// close the descriptor; it runs in the destructor body, before the fd_ member is destroyed.
class LibevdevSource : public InputEventSource {
public:
    LibevdevSource(UniqueFd fd, libevdev* dev) : fd_(std::move(fd)), dev_(dev) {}
    ~LibevdevSource() override { libevdev_free(dev_); }
    LibevdevSource(const LibevdevSource&) = delete;
    LibevdevSource& operator=(const LibevdevSource&) = delete;

    int fd() const override { return fd_.get(); }

    // Asks libevdev's own copy of the key state, taken when the device was initialised, so no
    // queued event is consumed here.
    std::vector<unsigned> keys_down_at_open() override {
        std::vector<unsigned> down;
        for (unsigned code = 0; code <= KEY_MAX; ++code) {
            if (libevdev_has_event_code(dev_, EV_KEY, code) && libevdev_get_event_value(dev_, EV_KEY, code) != 0) {
                down.push_back(code);
            }
        }
        return down;
    }

    // Switches between two modes: normal reading, and catching up after an overflow. Both pass
    // their key events to the same callback, so the caller sees catch-up changes as ordinary
    // presses and releases.
    Read read_keys(const std::function<void(unsigned, int)>& on_key) override {
        unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            input_event ev{};
            const int rc = libevdev_next_event(dev_, flag, &ev);
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                // Events were dropped (the queue overflowed): libevdev hands
                // out the changes that bring the state up to date.
                flag = LIBEVDEV_READ_FLAG_SYNC;
                if (ev.type == EV_KEY) on_key(ev.code, ev.value);
                continue;
            }
            if (rc == -EAGAIN) {
                // In catch-up mode -EAGAIN means that the list of changes is finished, not that
                // the device is empty. Returning here would leave events queued since then unread,
                // so the loop goes back to normal reading first.
                if (flag == LIBEVDEV_READ_FLAG_SYNC) {
                    flag = LIBEVDEV_READ_FLAG_NORMAL;
                    continue;
                }
                return Read::Drained;
            }
            // Any other error, such as -ENODEV after unplugging, ends the source.
            if (rc != LIBEVDEV_READ_STATUS_SUCCESS) return Read::Gone;
            if (ev.type == EV_KEY) on_key(ev.code, ev.value);
        }
    }

private:
    UniqueFd fd_;
    libevdev* dev_;
};

class RawSource : public InputEventSource {
public:
    explicit RawSource(UniqueFd fd) : fd_(std::move(fd)) {
        // The descriptor comes from the caller and may be blocking; read_keys loops until EAGAIN,
        // so without O_NONBLOCK it would hang once the data ran out.
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
    int fd() const override { return fd_.get(); }

    Read read_keys(const std::function<void(unsigned, int)>& on_key) override {
        for (;;) {
            // A record may arrive in pieces through a pipe: the bytes of an
            // unfinished one wait for the rest.
            const ssize_t n = ::read(fd_.get(), pending_.data() + pending_size_, pending_.size() - pending_size_);
            if (n == 0) return Read::Gone;
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN ? Read::Drained : Read::Gone;
            }
            pending_size_ += static_cast<std::size_t>(n);
            std::size_t at = 0;
            // Takes the whole records and leaves the tail. With 24-byte records, as on 64-bit
            // Linux, 60 buffered bytes give two events, and the last 12 bytes move to the front to
            // wait for the rest.
            for (; pending_size_ - at >= sizeof(input_event); at += sizeof(input_event)) {
                input_event ev{};
                // Copied out rather than cast, since the char buffer promises no alignment for
                // input_event.
                std::memcpy(&ev, pending_.data() + at, sizeof ev);
                if (ev.type == EV_KEY) on_key(ev.code, ev.value);
            }
            std::memmove(pending_.data(), pending_.data() + at, pending_size_ - at);
            // Less than one record is left here, so the next read has room for at least 63
            // records. A full buffer would ask for zero bytes, and the 0 returned would look like
            // end of file.
            pending_size_ -= at;
        }
    }

private:
    UniqueFd fd_;
    std::array<char, 64 * sizeof(input_event)> pending_{};
    std::size_t pending_size_ = 0;
};

}  // namespace

// Counts without opening anything. A missing or unreadable folder sets ec and ends the loop, which
// leaves the counts reached so far, zero when nothing was listed.
InputDeviceAccess probe_input_devices(const std::string& folder) {
    InputDeviceAccess access;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_event_node(it->path().filename().string())) continue;
        ++access.devices;
        if (::access(it->path().c_str(), R_OK) == 0) ++access.readable;
    }
    return access;
}

std::string input_devices_hint(const InputDeviceAccess& access) {
    if (access.any_readable()) return {};
    if (access.devices == 0) return "this system offers no input devices to read (/dev/input holds none)";
    return "the input devices (/dev/input/event*) cannot be read by this user: join the `input` group "
           "(sudo usermod -aG input $USER) and log in again";
}

// An X11 session gets the default choice: the X11 keymap and an empty note. On Wayland a single
// readable device is enough to pick the input devices, so 1 of 12 readable still selects them and
// the note shows both numbers.
HotkeyKeysChoice choose_hotkey_keys(const SessionFacts& session, const InputDeviceAccess& access) {
    if (!session.wayland()) return {};
    if (access.any_readable()) {
        return {HotkeyKeysPath::InputDevices,
                fmt::format("Hotkey keys: read from the input devices ({} of {} readable), over every window",
                            access.readable, access.devices)};
    }
    return {HotkeyKeysPath::X11Keymap,
            fmt::format("Hotkey keys: through Xwayland, which sees them only while an X11 window has the focus; {}",
                        input_devices_hint(access))};
}

// Has three outcomes: an error when the node cannot be opened or initialised, a null pointer for a
// device that is deliberately skipped, and a source. Callers must check for null after checking
// for an error.
Result<std::unique_ptr<InputEventSource>> open_input_device(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(fmt::format("cannot open {}: {}", path, errno_text(errno)));
    libevdev* dev = nullptr;
    // libevdev returns a negative errno value, hence the changed sign in the message. On this path
    // the UniqueFd closes the descriptor.
    if (const int rc = libevdev_new_from_fd(fd.get(), &dev); rc < 0) {
        return fail(fmt::format("cannot read {} as an input device: {}", path, errno_text(-rc)));
    }
    const char* name = libevdev_get_name(dev);
    if ((name && std::string_view(name) == kOwnUinputDeviceName) || !has_known_key(dev)) {
        libevdev_free(dev);
        return std::unique_ptr<InputEventSource>();
    }
    log::debug(kLog, "Reading keys of {} ({})", path, name ? name : "unnamed");
    return std::unique_ptr<InputEventSource>(std::make_unique<LibevdevSource>(std::move(fd), dev));
}

std::unique_ptr<InputEventSource> raw_event_source(UniqueFd fd) { return std::make_unique<RawSource>(std::move(fd)); }

// Creates just the eventfd, so wake_waiter has something to write to before any device is opened.
EvdevKeyboardState::EvdevKeyboardState(std::string folder, Opener open)
    : folder_(std::move(folder)), open_(std::move(open)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Takes no lock, so it can be called while another thread is waiting or draining. A wake with
// nobody waiting stays in the eventfd and ends a later wait once that wait polls.
void EvdevKeyboardState::wake_waiter() {
    if (wake_.get() < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

bool EvdevKeyboardState::ensure_open_locked() {
    // The first attempt decides for the object's lifetime: opened_ is set before anything can
    // fail, so a failed epoll set is neither retried nor logged again.
    if (opened_) return epoll_.get() >= 0;
    opened_ = true;
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0) {
        log::warn(kLog, "No epoll set for the input devices: {}", errno_text(errno));
        return false;
    }
    // The watch is set before the folder is listed. A node that appears in between may be reported
    // by both, which open_node ignores as already known; in the other order it could be missed.
    inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // IN_ATTRIB: a new node is made first and given its group a moment later.
    if (inotify_.get() >= 0 &&
        ::inotify_add_watch(inotify_.get(), folder_.c_str(), IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO) >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kFolderWatchTag;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, inotify_.get(), &ev);
    } else {
        log::warn(kLog, "Devices plugged into {} later are not seen: {}", folder_, errno_text(errno));
        // Without the watch the devices found now are still read; the reset keeps an unwatched
        // inotify descriptor from being held.
        inotify_.reset();
    }
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (is_event_node(name)) open_node(name);
    }
    log::info(kLog, "Hotkey keys read from {} input device(s) in {}, never grabbed", devices_.size(), folder_);
    return true;
}

EvdevKeyboardState::~EvdevKeyboardState() = default;

// May be called repeatedly for one node, since creation and each attribute change lead here. A
// known name returns at once, and a node that could not be opened yet gets another try at its next
// attribute change.
void EvdevKeyboardState::open_node(const std::string& name) {
    const auto known = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == name; });
    if (known != devices_.end()) return;
    auto source = open_(folder_ + "/" + name);
    if (!source) {
        log::debug(kLog, "Input device not read: {}", source.error());
        return;
    }
    // A null source is a device skipped on purpose, not a failure.
    if (*source) add_device(name, std::move(*source));
}

void EvdevKeyboardState::add_source(std::string name, std::unique_ptr<InputEventSource> source) {
    std::lock_guard guard(lock_);
    if (!ensure_open_locked()) return;
    add_device(std::move(name), std::move(source));
}

void EvdevKeyboardState::add_device(std::string name, std::unique_ptr<InputEventSource> source) {
    if (epoll_.get() < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The descriptor number is the tag by which drain_locked finds the device again. Being a
    // non-negative int, it cannot equal the all-ones folder tag.
    ev.data.u64 = static_cast<std::uint64_t>(source->fd());
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, source->fd(), &ev) < 0) {
        log::warn(kLog, "Input device {} not watched: {}", name, errno_text(errno));
        return;
    }
    Device device{std::move(name), std::move(source), {}};
    // Keys already held send no new press event, so without this they would read as up until
    // released and pressed again. They also count as a change, which lets a pending wait notice
    // them.
    for (unsigned code : device.source->keys_down_at_open()) {
        if (auto key = physical_key_of_input_code(code)) device.down.set_down(*key, true);
    }
    if (device.down.any_down()) ++changes_;
    devices_.push_back(std::move(device));
}

// Erasing shifts the later devices down and invalidates iterators and references into devices_, so
// callers compute the index just before the call and use no Device afterwards.
void EvdevKeyboardState::remove_device(std::size_t at) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, devices_[at].source->fd(), nullptr);
    // Whatever it held is released with it.
    if (devices_[at].down.any_down()) ++changes_;
    log::debug(kLog, "Input device {} gone", devices_[at].name);
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::size_t EvdevKeyboardState::device_count() {
    std::lock_guard guard(lock_);
    ensure_open_locked();
    return devices_.size();
}

void EvdevKeyboardState::read_folder_changes_locked() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        // The inotify descriptor is non-blocking: the read fails with EAGAIN once the queue is
        // empty, and that ends the loop.
        const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            // Records vary in length, since the name with its padding follows the header;
            // event->len counts both.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            if (!is_event_node(name)) continue;
            if (event->mask & IN_DELETE) {
                const auto it =
                    std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == name; });
                if (it != devices_.end()) remove_device(static_cast<std::size_t>(it - devices_.begin()));
            } else {
                open_node(name);
            }
        }
    }
}

// Collects everything already queued without sleeping, as the epoll timeout is 0. Entries are
// looked up by descriptor because handling one may change devices_ before the next is reached.
void EvdevKeyboardState::drain_locked() {
    std::array<epoll_event, 16> ready{};
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), ready.data(), static_cast<int>(ready.size()), 0);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            if (ready[static_cast<std::size_t>(i)].data.u64 == kFolderWatchTag) {
                read_folder_changes_locked();
                continue;
            }
            const int fd = static_cast<int>(ready[static_cast<std::size_t>(i)].data.u64);
            const auto it =
                std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.source->fd() == fd; });
            // An earlier entry of this batch, such as a folder change, may have removed the
            // device.
            if (it == devices_.end()) continue;
            Device& device = *it;
            const auto read = device.source->read_keys([&](unsigned code, int value) {
                if (value == 2) return;  // auto-repeat: still down
                const auto key = physical_key_of_input_code(code);
                // The counter moves for each press or release, even of a code without a physical
                // key. A tap drained in one go leaves the key up as before but adds 2, so a wait
                // still reports it.
                if (key && device.down.is_down(*key) != (value != 0)) device.down.set_down(*key, value != 0);
                ++changes_;
            });
            if (read == InputEventSource::Read::Gone) remove_device(static_cast<std::size_t>(it - devices_.begin()));
        }
        // A full batch of 16 may have left further descriptors unreported, so the set is asked
        // again; a shorter one was complete.
        if (static_cast<std::size_t>(n) < ready.size()) return;
    }
}

// A key is down while at least one device holds it: with Shift held on two keyboards, releasing it
// on one leaves it down here.
KeySnapshot EvdevKeyboardState::combined_locked() const {
    KeySnapshot all;
    for (const auto& device : devices_) {
        for (std::size_t i = 0; i < kPhysicalKeyCount; ++i) {
            if (device.down.is_down(i)) all.set_down(i, true);
        }
    }
    return all;
}

Result<KeySnapshot> EvdevKeyboardState::snapshot() {
    std::lock_guard guard(lock_);
    if (!ensure_open_locked()) return fail("the input devices cannot be watched (no epoll set)");
    drain_locked();
    // Marks all changes so far as seen. Waits leave this mark alone, so after a change they keep
    // answering Input until a snapshot is taken.
    read_changes_ = changes_;
    return combined_locked();
}

KeyboardState::InputWait EvdevKeyboardState::wait_for_input(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so interrupted polls and events that change nothing do not
    // extend the wait. With a limit of 0 the queues are still drained once before TimedOut.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (!ensure_open_locked()) return InputWait::Unsupported;
            drain_locked();
            if (changes_ != read_changes_) return InputWait::Input;
        }
        // Rounded up: with 0.4 ms left, rounding down would give 0 and report the timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return InputWait::TimedOut;
        // The epoll set reads ready when one of its descriptors is.
        pollfd ready[2] = {{epoll_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // Polled without the lock, so other threads can take snapshots or add sources meanwhile.
        // Without an eventfd, just the first entry is passed.
        const int n = ::poll(ready, wake_.get() >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n == 0) return InputWait::TimedOut;
        if (n < 0 && errno != EINTR) return InputWait::Unsupported;
        if (n > 0 && wake_.get() >= 0 && (ready[1].revents & POLLIN)) {
            // Reading resets the eventfd to zero, so several wakes before this point end one wait.
            // Input that became ready at the same moment stays queued for the next drain.
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
            return InputWait::Woken;
        }
    }
}

}  // namespace brimvale::platform::linux
