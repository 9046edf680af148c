#pragma once
// Adds the recording commands to a handler table: start, stop, cancel and
// retry of a dictation and the recording status. Called once at start-up.

#include "errors/app_error.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

namespace brimvale::engine::dictation {

struct Services;
struct RecordingAnswer;

// A recording command's JSON answer: {"status": "recording" | "processing" |
// "retrying"}, or {"status": "cancelled"} with the "reason" when it has one.
nlohmann::json recording_answer_json(const RecordingAnswer& answer);

// The `start_recording` command's parameters {"stop_on_release": bool,
// "target_hwnd": integer}: a target that is not a signed integer of at most
// 64 bits, or parameters that are not an object, name no target; a
// `stop_on_release` of another JSON type than a boolean is the
// invalid-argument error.
AppResult<dictation_value::StartRequest> start_request_from_json(const nlohmann::json& params);

// The commands work with `services`, which outlives them.
void register_recording_commands(router::EngineHandlers& handlers, Services& services);

}  // namespace brimvale::engine::dictation
