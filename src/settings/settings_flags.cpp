/*
 * Holds each flag in its own atomic, so one thread may read it while another sets it. Each setter
 * stores first and then logs the new value; neither touches the other flag.
 */
#include "settings/settings_flags.hpp"

#include "log/log.hpp"

#include <atomic>

namespace brimvale::settings_cache {
namespace {
constexpr auto kLogTarget = "brimvale_lib::settings_cache";
std::atomic<bool> g_e2e_mode{false};
std::atomic<bool> g_wizard_active{false};
}  // namespace

void set_e2e_mode(bool active) {
    g_e2e_mode.store(active);
    log::info(kLogTarget, "E2E mode: {}", active);
}

bool e2e_mode() { return g_e2e_mode.load(); }

void set_wizard_active(bool active) {
    g_wizard_active.store(active);
    log::info(kLogTarget, "Onboarding wizard active: {}", active);
}

bool wizard_active() { return g_wizard_active.load(); }

}  // namespace brimvale::settings_cache
