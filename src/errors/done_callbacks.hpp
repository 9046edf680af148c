#pragma once
// The two completion callbacks the shell's services and the engine's
// commands hand each other: an answer (a JSON value or an error) and a yes
// or no. A header of its own so that either side can name them without
// including the other.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace brimvale {

using JsonDone = std::function<void(AppResult<nlohmann::json>)>;
using BoolDone = std::function<void(bool)>;

}  // namespace brimvale
