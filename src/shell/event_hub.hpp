#pragma once
// The back-end side of events, shared by every shell: listeners by event name
// and taps that observe every event. Registration and notification are safe
// from any thread. Callbacks run outside the hub's lock, so a callback may
// listen, unlisten or emit; a callback removed while a notification is under
// way may still be called once by that notification.

#include "shell/shell.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brimvale::shell {

class EventHub {
public:
    std::uint64_t listen(const std::string& event, EventListener listener);
    void unlisten(std::uint64_t id);
    std::uint64_t add_tap(EventTap tap);
    std::uint64_t add_routed_tap(RoutedEventTap tap);
    void remove_tap(std::uint64_t id);

    // Calls every listener of `event`, in registration order. A callback that
    // throws is logged and skipped.
    void notify_listeners(const std::string& event, const Json& payload) const;
    // Calls every tap, in registration order; routed taps also learn the
    // target window (nothing: every window).
    void notify_taps(const std::string& event, const Json& payload, const std::optional<std::string>& target) const;

private:
    struct Listener {
        std::string event;
        std::shared_ptr<const EventListener> callback;
    };

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Listener> listeners_;
    std::map<std::uint64_t, std::shared_ptr<const RoutedEventTap>> taps_;
};

}  // namespace brimvale::shell
