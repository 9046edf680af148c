#pragma once
// The part of a shell that is the same in every shell: the back-end
// listeners and taps kept in an EventHub, and the pages' declared listeners
// kept in PageListeners, each Shell call handed straight to them. A shell
// derives from EventForwarding<its interface> and delivers events through
// `hub_` and `page_listeners_`.

#include "shell/event_hub.hpp"
#include "shell/page_listeners.hpp"
#include "shell/shell.hpp"

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>

namespace brimvale::shell {

template <std::derived_from<Shell> Interface>
class EventForwarding : public Interface {
public:
    std::uint64_t listen(const std::string& event, EventListener listener) override {
        return hub_.listen(event, std::move(listener));
    }
    void unlisten(std::uint64_t id) override { hub_.unlisten(id); }
    std::uint64_t add_event_tap(EventTap tap) override { return hub_.add_tap(std::move(tap)); }
    std::uint64_t add_routed_event_tap(RoutedEventTap tap) override { return hub_.add_routed_tap(std::move(tap)); }
    void remove_event_tap(std::uint64_t id) override { hub_.remove_tap(id); }
    std::uint64_t page_listen(const std::string& label, const std::string& event) override {
        return page_listeners_.listen(label, event);
    }
    bool page_unlisten(const std::string& label, std::uint64_t id) override {
        return page_listeners_.unlisten(label, id);
    }

protected:
    EventHub hub_;
    PageListeners page_listeners_;
};

}  // namespace brimvale::shell
