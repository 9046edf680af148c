#pragma once
// Repair of settings values that the rest of the program cannot act on: an
// enumerated setting holding an unknown string, an on/off setting holding
// something other than a boolean. Works on the copy answered to the
// interface; settings.json itself is not rewritten.
// Log target `brimvale_lib::engine::settings`.

#include <nlohmann/json.hpp>

namespace brimvale::engine::settings {

// Replaces, in place, each enumerated string outside its allowed values and
// each non-boolean on/off value with its replacement, one warning each. A
// value that is not an object is left unchanged; absent keys stay absent;
// enumerated keys holding a non-string are left alone.
void repair_settings_values(nlohmann::json& settings);

}  // namespace brimvale::engine::settings
