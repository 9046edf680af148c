#pragma once
// Which events each window's page listens to, as the pages declare them with
// the listen and unlisten commands, so that a shell sends a page only the
// events it has a handler for.
//
// A page declares a name when its first handler for that name is added and
// withdraws the registration (by the id the declaration answered) when its
// last handler goes. The shell records a declaration when it handles the
// command, on its UI thread, in the order the page's messages arrive: every
// event the shell hands out after that reaches the page, so an event the
// page causes after it declared (by a command, or by an event it emits) is
// never lost. A page that has declared nothing hears every event: a page
// that is still loading, or one whose declarations failed, misses nothing.
//
// The name "*" stands for every event (a page handler for all names).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::shell {

class PageListeners {
public:
    // The name that stands for every event.
    static constexpr std::string_view kEveryEvent = "*";

    // Records that the page of window `label` listens to `event`; answers
    // the id that withdraws this registration.
    std::uint64_t listen(const std::string& label, const std::string& event);
    // Withdraws registration `id` of window `label`. False (and nothing
    // changes) when that window holds no registration with that id.
    bool unlisten(const std::string& label, std::uint64_t id);
    // The window is gone: its registrations go with it.
    void forget(const std::string& label);

    // Whether `event` is sent to the page of window `label`: when the page
    // listens to it, or has declared nothing. For an event meant for one
    // window (`target`), only that window's page is asked.
    bool delivers(const std::string& label, const std::string& event,
                  const std::optional<std::string>& target = std::nullopt) const;

private:
    struct Window {
        std::map<std::uint64_t, std::string> events_by_id;
        std::map<std::string, int> registrations;  // per name, how many ids
    };

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::string, Window> windows_;
};

}  // namespace brimvale::shell
