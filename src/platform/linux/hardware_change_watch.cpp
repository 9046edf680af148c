/*
 * Runs up to two background threads that turn X screen changes and USB plug events into calls of
 * the handlers given to start(). Each thread owns its event source and sleeps in wait_readable()
 * on that source together with one shared stop pipe. start() first ends an earlier run, then opens
 * the sources, creates the pipe and starts a thread for each source that opened. stop() writes to
 * the pipe, joins the threads and only then closes it, so handlers run on the watcher threads and
 * none is still running once stop() returns.
 */
#include "platform/linux/hardware_change_watch.hpp"

#include "log/log.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::hardware_change_watch";

// Waits until `fd` is readable; false when the stop pipe woke us (or poll failed).
bool wait_readable(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // The stop pipe is looked at before the event source, so a stop wins when both are ready.
        // Its byte is never read here, which keeps the pipe readable and lets a single write end
        // both threads.
        if (fds[1].revents != 0) return false;
        // A source that has hung up or failed would make poll return at once each time, so the
        // watcher ends here instead of spinning.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        return true;
    }
}

// The display part: a connection that listens for RandR screen changes.
class RandrWatch {
public:
    // Gives nullptr, after a log line, when there is no display or no RandR; start() then goes on
    // with the device part alone.
    static std::unique_ptr<RandrWatch> open() {
        Display* d = XOpenDisplay(nullptr);
        if (!d) {
            log::info(kLog, "display changes are not watched: no X display");
            return nullptr;
        }
        int event_base = 0, error_base = 0;
        if (!XRRQueryExtension(d, &event_base, &error_base)) {
            log::info(kLog, "display changes are not watched: the X server has no RandR");
            XCloseDisplay(d);
            return nullptr;
        }
        XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
        XFlush(d);
        return std::unique_ptr<RandrWatch>(new RandrWatch(d, event_base));
    }
    ~RandrWatch() { XCloseDisplay(display_); }

    void run(int stop_fd, const std::function<void()>& changed) {
        const int fd = ConnectionNumber(display_);
        for (;;) {
            // Events already read into Xlib's queue do not wake poll.
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                // The server assigns extension event numbers at run time, so the type has to be
                // compared relative to the base from XRRQueryExtension.
                if (ev.type == event_base_ + RRScreenChangeNotify) {
                    // Xlib caches the screen's size; this updates it from the event, before the
                    // handler runs.
                    XRRUpdateConfiguration(&ev);
                    if (changed) changed();
                }
            }
            if (!wait_readable(fd, stop_fd)) return;
        }
    }

private:
    RandrWatch(Display* d, int event_base) : display_(d), event_base_(event_base) {}
    Display* display_;
    int event_base_;
};

// The device part: udev's events for whole USB devices (not their interfaces,
// so one plug gives one event).
class UdevWatch {
public:
    static std::unique_ptr<UdevWatch> open() {
        udev* u = udev_new();
        if (!u) {
            log::info(kLog, "device changes are not watched: udev is unavailable");
            return nullptr;
        }
        udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
        if (!m || udev_monitor_filter_add_match_subsystem_devtype(m, "usb", "usb_device") < 0 ||
            udev_monitor_enable_receiving(m) < 0) {
            log::info(kLog, "device changes are not watched: the udev monitor cannot be opened");
            if (m) udev_monitor_unref(m);
            udev_unref(u);
            return nullptr;
        }
        return std::unique_ptr<UdevWatch>(new UdevWatch(u, m));
    }
    ~UdevWatch() {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }

    void run(int stop_fd, const std::function<void(bool)>& changed) {
        const int fd = udev_monitor_get_fd(monitor_);
        while (wait_readable(fd, stop_fd)) {
            udev_device* dev = udev_monitor_receive_device(monitor_);
            // The socket can wake the thread without yielding a device, for example when the
            // message is filtered out, so this is not treated as an end.
            if (!dev) continue;
            const char* action = udev_device_get_action(dev);
            // True stands for a device added and false for one removed; other actions, such as
            // "bind" or "change", are dropped.
            if (action && changed) {
                if (std::strcmp(action, "add") == 0) changed(true);
                if (std::strcmp(action, "remove") == 0) changed(false);
            }
            udev_device_unref(dev);
        }
    }

private:
    UdevWatch(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
    udev* udev_;
    udev_monitor* monitor_;
};

}  // namespace

HardwareChangeWatch::~HardwareChangeWatch() { stop(); }

Result<void> HardwareChangeWatch::start(DisplayEventHandlers handlers) {
    // Has to come before the guard: stop() takes the same non-recursive mutex.
    stop();
    std::lock_guard guard(lock_);
    // Shared ownership because std::function-style copies of the closure are not needed but the
    // thread must keep the watch alive after start() returns; the connection closes once the
    // thread's closure is gone.
    auto randr = std::shared_ptr<RandrWatch>(RandrWatch::open());
    auto udev = std::shared_ptr<UdevWatch>(UdevWatch::open());
    if (!randr && !udev) return fail("neither display nor device changes can be watched");
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    const int stop_fd = stop_pipe_[0];
    if (randr) {
        threads_.emplace_back([randr, stop_fd, changed = handlers.display_changed] { randr->run(stop_fd, changed); });
    }
    if (udev) {
        threads_.emplace_back([udev, stop_fd, changed = handlers.device_changed] { udev->run(stop_fd, changed); });
    }
    return {};
}

void HardwareChangeWatch::stop() {
    std::lock_guard guard(lock_);
    // A negative write end means nothing is running, which makes a second stop(), or one before
    // start(), do nothing.
    if (stop_pipe_[1] < 0) return;
    const char wake = 1;
    (void)!::write(stop_pipe_[1], &wake, 1);
    // The threads poll the pipe by its number, so it may be closed only after they have been
    // joined. A handler must therefore not call stop() itself, as it would be joining its own
    // thread.
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    stop_pipe_[0] = stop_pipe_[1] = -1;
}

}  // namespace brimvale::platform::linux
