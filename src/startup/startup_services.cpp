#include "startup/startup_services.hpp"

#include <mutex>

namespace brimvale::startup {
namespace {

std::mutex g_lock;
StartupServices g_services;

}  // namespace

void update_startup_services(const std::function<void(StartupServices&)>& edit) {
    std::lock_guard hold(g_lock);
    edit(g_services);
}

StartupServices startup_services() {
    std::lock_guard hold(g_lock);
    return g_services;
}

void reset_startup_services_for_testing() {
    std::lock_guard hold(g_lock);
    g_services = {};
}

}  // namespace brimvale::startup
