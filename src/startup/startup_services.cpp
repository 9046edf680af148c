/*
 * Keeps one process-wide services value behind LockedValue; callers change it through an edit
 * function and read it as a returned value.
 */
#include "startup/startup_services.hpp"

#include "locked_value.hpp"

namespace brimvale::startup {
namespace {

LockedValue<StartupServices> g_services;

}  // namespace

void update_startup_services(const std::function<void(StartupServices&)>& edit) {
    g_services.update(edit);
}

StartupServices startup_services() {
    return g_services.get();
}

void reset_startup_services_for_testing() {
    g_services.set({});
}

}  // namespace brimvale::startup
