#pragma once
// The short Markdown picture of the installation that support asks for:
// version, system, adapter, engine, model and the settings that matter most,
// fifteen lines, each ending with a line feed. `get_diagnostics_bundle`
// answers it and `export_diagnostics` writes it to a file the user chose.
// Log target `brimvale_lib::engine::diagnostics`.

#include "errors/app_error.hpp"
#include "engine/residency/model_loader.hpp"
#include "hotkeys/hotkey_state.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace brimvale::engine::diagnostics {

// Shown for a model or language that is not set.
inline constexpr const char* kNotSet = "\u2014";

// Never fails: figures that cannot be read leave their field empty. Stored
// secrets and URL credentials are redacted. The model line reads the slots of
// `backend`, the push-to-talk line the poller's diagnostics in `hotkeys`.
std::string build_diagnostics_text(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys);

// {"bundle": the text}.
nlohmann::json get_diagnostics_bundle(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys);

// Writes the text to params.path in one piece (replacing the file) and
// answers {"status": "ok", "path"}. Command error "Missing 'path' parameter";
// Engine error "Failed to write diagnostics to {path}: {error}".
AppResult<nlohmann::json> export_diagnostics(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys,
                                             const nlohmann::json& params);

}  // namespace brimvale::engine::diagnostics
