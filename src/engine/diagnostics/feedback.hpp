#pragma once
// User feedback (`send_feedback`): the message, its category and contact,
// optionally the diagnostics and a screenshot, posted to the relay's
// feedback path by a task of its own; the command answers at once.
// Log target `brimvale_lib::engine::diagnostics`.

#include "errors/app_error.hpp"
#include "engine/residency/model_loader.hpp"
#include "hotkeys/hotkey_state.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace brimvale::engine::diagnostics {

inline constexpr std::size_t kFeedbackMessageLimit = 4000;
inline constexpr std::size_t kScreenshotMaxBytes = 8 * 1024 * 1024;

// The body posted to the relay (keys serialise in ascending order). Stored
// secrets and URL credentials are taken out of the message. The attached
// diagnostics read the model slots of `backend` and the push-to-talk
// diagnostics of `hotkeys`.
nlohmann::json build_feedback_body(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys,
                                   const nlohmann::json& params);

// {"sent": true} once the send task is started, else {"sent": false,
// "reason": "relay_not_configured" | "empty" | "suppressed_debug_or_automated_run"}.
// The string keys (`category`, `message`, `contact`, `screenshot_b64`) and
// the boolean `attach_diagnostics` of another type are the invalid-argument
// error, before anything else.
AppResult<nlohmann::json> send_feedback(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys,
                                        const nlohmann::json& params);

}  // namespace brimvale::engine::diagnostics
