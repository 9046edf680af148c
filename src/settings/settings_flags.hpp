#pragma once
// Two process-wide flags set at start-up: E2E_MODE (an automated run:
// BRIMVALE_E2E present) and wizard_active() (the onboarding wizard is shown).
// Plain atomics, false at start.

namespace brimvale::settings_cache {

void set_e2e_mode(bool active);
bool e2e_mode();
void set_wizard_active(bool active);
bool wizard_active();

}  // namespace brimvale::settings_cache
