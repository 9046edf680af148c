/*
 * Turns the delivery record of the services into a flat list of named members and decides from it
 * whether start-up may go on. delivery_members fills the list, check_required_services reduces it
 * to one error text, and services_ready_for_startup sends that text to stderr or to the log. The
 * list is rebuilt on each call, so a check sees the wiring of that moment.
 */
#include "startup/service_check.hpp"

#include "engine/dictation/services.hpp"
#include "log.hpp"

#include <cstdio>

namespace brimvale::startup {
namespace {

constexpr auto kLogTarget = "brimvale_lib::startup::service_check";

enum Need : bool { Optional = false, Required = true };

// Collects the members of one record under its prefix.
class MemberList {
public:
    MemberList(std::vector<ServiceMember>& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}
    template <typename Member>
    void add(const char* name, Need need, const Member& member) {
        // The explicit cast accepts a member whose bool conversion is explicit, as std::function's
        // is. Only emptiness is tested; the member is not called.
        out_.push_back({prefix_ + "." + name, need == Required, static_cast<bool>(member)});
    }

private:
    std::vector<ServiceMember>& out_;
    std::string prefix_;
};

void delivery_members(const engine::audio::Services& services, std::vector<ServiceMember>& out) {
    const auto& s = services.delivery;
    MemberList m(out, "delivery");
    m.add("voice_commands", Required, s.voice_commands);
    m.add("llm", Required, s.llm);
    m.add("watched_process_running", Required, s.watched_process_running);
    // Empty: the platform's window system and the insertion module's own trigger.
    m.add("target_window_title", Optional, s.target_window_title);
    m.add("run_insertion", Optional, s.run_insertion);
}

}  // namespace

std::vector<ServiceMember> service_members(const engine::audio::Services& services) {
    std::vector<ServiceMember> out;
    delivery_members(services, out);
    return out;
}

tl::expected<void, std::string> check_required_services(const engine::audio::Services& services) {
    std::string missing;
    for (const auto& member : service_members(services)) {
        if (!member.required || member.wired) continue;
        // With voice_commands and llm both empty this builds "delivery.voice_commands,
        // delivery.llm"; the separator is added only once a name is there.
        missing += missing.empty() ? member.name : ", " + member.name;
    }
    if (missing.empty()) return {};
    return tl::unexpected("Required services are not wired: " + missing);
}

bool services_ready_for_startup(const engine::audio::Services& services, bool automated_run) {
    const auto checked = check_required_services(services);
    if (checked) return true;
    if (automated_run) {
        std::fprintf(stderr, "Error starting Brimvale: %s\n", checked.error().c_str());
        return false;
    }
    log::error(kLogTarget, "{}", checked.error());
    return true;
}

}  // namespace brimvale::startup
