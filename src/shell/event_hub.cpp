/*
 * Keeps event listeners and taps in two maps keyed by id and calls them when an event is notified.
 * Both maps draw ids from one counter under one mutex, and since ids grow, map order is
 * registration order. A notification copies shared pointers to the callbacks under the lock,
 * releases it, then runs them one by one behind an exception guard.
 */
#include "shell/event_hub.hpp"

#include "log/log.hpp"

#include <exception>
#include <vector>

namespace brimvale::shell {
namespace {

constexpr std::string_view kLogTarget = "brimvale_lib::shell::events";

template <typename Fn>
void call_guarded(const std::string& event, Fn&& fn) {
    // A faulty listener must not keep the others from hearing the event, nor
    // unwind into whoever emitted it.
    try {
        fn();
    } catch (const std::exception& e) {
        log::error(kLogTarget, "listener of event {} failed: {}", event, e.what());
    } catch (...) {
        log::error(kLogTarget, "listener of event {} failed", event);
    }
}

}  // namespace

std::uint64_t EventHub::listen(const std::string& event, EventListener listener) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    // An empty callback is stored as well and still gets an id; notify_listeners skips it.
    listeners_.emplace(id, Listener{event, std::make_shared<const EventListener>(std::move(listener))});
    return id;
}

void EventHub::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

std::uint64_t EventHub::add_tap(EventTap tap) {
    // Wrapping an empty tap would give a non-empty routed tap that throws at each event. Passing
    // null on keeps it recognisably empty, so notify_taps skips it.
    if (!tap) return add_routed_tap(nullptr);
    return add_routed_tap([tap = std::move(tap)](const std::string& event, const Json& payload,
                                                 const std::optional<std::string>&) { tap(event, payload); });
}

std::uint64_t EventHub::add_routed_tap(RoutedEventTap tap) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    taps_.emplace(id, std::make_shared<const RoutedEventTap>(std::move(tap)));
    return id;
}

void EventHub::remove_tap(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    taps_.erase(id);
}

void EventHub::notify_listeners(const std::string& event, const Json& payload) const {
    // The shared pointers keep a callback alive if it is removed while this runs, even by itself.
    // A listener added by a callback is not in this list and first hears the next notification.
    std::vector<std::shared_ptr<const EventListener>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, listener] : listeners_) {
            if (listener.event == event) matching.push_back(listener.callback);
        }
    }
    for (const auto& callback : matching) {
        if (*callback) call_guarded(event, [&] { (*callback)(payload); });
    }
}

void EventHub::notify_taps(const std::string& event, const Json& payload,
                           const std::optional<std::string>& target) const {
    std::vector<std::shared_ptr<const RoutedEventTap>> taps;
    {
        std::lock_guard lock(mutex_);
        taps.reserve(taps_.size());
        for (const auto& [id, tap] : taps_) taps.push_back(tap);
    }
    for (const auto& tap : taps) {
        if (*tap) call_guarded(event, [&] { (*tap)(event, payload, target); });
    }
}

}  // namespace brimvale::shell
