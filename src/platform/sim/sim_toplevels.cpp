/*
 * Holds a list of toplevels that test calls edit and the ToplevelSource calls read, all under one
 * mutex. Each edit ends in changed(), which raises a generation number and wakes the waiters. A
 * watcher reads generation(), then the list, and passes that number to wait_past(), so an edit
 * made in between is not missed.
 */
#include "platform/sim/sim_toplevels.hpp"

#include <algorithm>

namespace brimvale::platform::sim {

// Needs lock_ held by the caller, as generation_ is read under it by the waiters.
void SimToplevels::changed() {
    ++generation_;
    cv_.notify_all();
}

bool SimToplevels::tells() {
    std::lock_guard guard(lock_);
    return tells_;
}

std::vector<Toplevel> SimToplevels::toplevels() {
    std::lock_guard guard(lock_);
    return tells_ ? list_ : std::vector<Toplevel>{};
}

std::uint64_t SimToplevels::generation() {
    std::lock_guard guard(lock_);
    return generation_;
}

Result<void> SimToplevels::activate(std::uint32_t serial) {
    {
        std::lock_guard guard(lock_);
        if (!tells_) return fail("the Wayland compositor does not tell its windows");
        if (std::none_of(list_.begin(), list_.end(), [&](const Toplevel& t) { return t.serial == serial; })) {
            return fail("no such window: " + std::to_string(wayland_window_id(serial)));
        }
    }
    // The block above has released lock_ by now, because set_activated() takes it again and
    // std::mutex is not recursive.
    set_activated(serial);
    return {};
}

std::optional<std::uint32_t> SimToplevels::pid_of(const Toplevel& toplevel) {
    std::lock_guard guard(lock_);
    ++pid_lookups_;
    // Searches pids_ rather than list_; close() leaves pids_ as it is, so a Toplevel copied before
    // the close still gets its pid.
    for (const auto& [serial, pid] : pids_) {
        if (serial == toplevel.serial) return pid;
    }
    return std::nullopt;
}

bool SimToplevels::wait_past(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    if (!tells_) return false;
    // Compares with the caller's number, so a change that came first returns at once: seen 3 with
    // generation_ already 4 does not wait. False means the limit passed with no change.
    return cv_.wait_for(lock, limit, [&] { return generation_ != seen; });
}

void SimToplevels::set_tells(bool tells) {
    std::lock_guard guard(lock_);
    tells_ = tells;
    changed();
}

std::uint32_t SimToplevels::open(std::string app_id, std::string title, std::optional<std::uint32_t> pid) {
    std::lock_guard guard(lock_);
    Toplevel t;
    t.serial = next_++;
    t.app_id = std::move(app_id);
    t.title = std::move(title);
    list_.push_back(t);
    if (pid) pids_.emplace_back(t.serial, *pid);
    changed();
    return t.serial;
}

void SimToplevels::set_activated(std::uint32_t serial) {
    std::lock_guard guard(lock_);
    // Rewrites the flag on every entry, so at most one stays activated; serials start at 1, so 0
    // clears them all.
    for (auto& t : list_) t.activated = t.serial == serial;
    changed();
}

void SimToplevels::set_fullscreen(std::uint32_t serial, bool fullscreen, std::optional<WindowPlacement> output) {
    std::lock_guard guard(lock_);
    for (auto& t : list_) {
        if (t.serial != serial) continue;
        t.fullscreen = fullscreen;
        t.output = output;
    }
    changed();
}

void SimToplevels::close(std::uint32_t serial) {
    std::lock_guard guard(lock_);
    std::erase_if(list_, [&](const Toplevel& t) { return t.serial == serial; });
    changed();
}

std::size_t SimToplevels::pid_lookups() const {
    std::lock_guard guard(lock_);
    return pid_lookups_;
}

}  // namespace brimvale::platform::sim
