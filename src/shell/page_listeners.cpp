/*
 * Keeps two views of each window's declarations under one mutex: the event name behind each id,
 * for withdrawing, and a count per name, for the question delivers answers. listen and unlisten
 * change both views together, and a window without registrations has no entry.
 */
#include "shell/page_listeners.hpp"

namespace brimvale::shell {

std::uint64_t PageListeners::listen(const std::string& label, const std::string& event) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    Window& window = windows_[label];
    window.events_by_id.emplace(id, event);
    ++window.registrations[event];
    return id;
}

bool PageListeners::unlisten(const std::string& label, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto window = windows_.find(label);
    if (window == windows_.end()) return false;
    const auto entry = window->second.events_by_id.find(id);
    if (entry == window->second.events_by_id.end()) return false;
    // An id found above was counted by listen, so its name is present here. Two ids for one name
    // count 2; withdrawing one leaves 1, and the name still delivers.
    const auto count = window->second.registrations.find(entry->second);
    if (--count->second == 0) window->second.registrations.erase(count);
    window->second.events_by_id.erase(entry);
    // A page that withdrew everything is back to hearing every event.
    if (window->second.events_by_id.empty()) windows_.erase(window);
    return true;
}

void PageListeners::forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

bool PageListeners::delivers(const std::string& label, const std::string& event,
                             const std::optional<std::string>& target) const {
    // Tested before the lock because it reads nothing shared.
    if (target && *target != label) return false;
    std::lock_guard lock(mutex_);
    const auto window = windows_.find(label);
    if (window == windows_.end()) return true;
    const auto& names = window->second.registrations;
    return names.contains(event) || names.contains(std::string(kEveryEvent));
}

}  // namespace brimvale::shell
