#pragma once
// The services the subsystems hand each other at start-up, seen as one list:
// the members of the dictation pipeline's services that modules fill after
// the record is built (delivery), each marked with whether this build needs
// it. (The recording's calls and the saving stage are required members of
// their records, so one left out does not compile; the recognisers are all
// optional.)
//
// A required member left empty is a wiring fault: the step that calls it
// would quietly do nothing. Start-up checks the list once the subsystems are
// wired and refuses to go on in the automated-run mode (and in tests, which
// check the production wiring); a user's start logs an ERROR line and goes
// on. Optional members are the ones whose empty value is a documented
// neutral behaviour or whose subsystem this build does not have yet; a
// subsystem that starts filling one makes it required here.

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace brimvale::engine::audio {
struct Services;
}  // namespace brimvale::engine::audio

namespace brimvale::startup {

struct ServiceMember {
    std::string name;  // "<record>.<member>", e.g. "delivery.llm"
    bool required = false;
    bool wired = false;
};

// Every member of `services`, in a fixed order.
std::vector<ServiceMember> service_members(const engine::audio::Services& services);

// Nothing when every required member is wired; otherwise
// "Required services are not wired: <name>, <name>…".
tl::expected<void, std::string> check_required_services(const engine::audio::Services& services);

// The check as start-up runs it: true to go on. In the automated-run mode a
// missing member stops start-up (false; the error goes to stderr); otherwise
// it is logged as an ERROR and start-up goes on.
bool services_ready_for_startup(const engine::audio::Services& services, bool automated_run);

}  // namespace brimvale::startup
