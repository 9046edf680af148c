/*
 * Turns the router's JSON commands into calls of the recording commands and their answers back
 * into JSON. Only a start reads its parameters: they are checked and turned into a request before
 * the dictation is started, so a malformed flag is refused with nothing begun. The four recording
 * commands share one conversion that passes an error through unchanged, while the status query
 * builds its result directly. The handlers keep a reference to the services, not a copy.
 */
#include "engine/dictation/recording_router.hpp"

#include "engine/audio/audio_state.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "engine/router/router.hpp"

#include "engine/router/params.hpp"

#include <cstdint>
#include <limits>

namespace brimvale::engine::dictation {
namespace {

std::optional<std::int64_t> target_from(const nlohmann::json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("target_hwnd");
    if (it == params.end()) return std::nullopt;
    // No window is 0: a 0 means no target.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // The unsigned value is range-checked before the cast: 9223372036854775808, one above the
        // signed maximum, gives no target instead of turning negative.
        if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    // Parsed JSON stores a negative integer as signed, so -5 gets here and is kept; a fraction
    // such as 5.0 or a string falls through to no target.
    if (it->is_number_integer() && it->get<std::int64_t>() != 0) return it->get<std::int64_t>();
    return std::nullopt;
}

// The command's answer as the interface reads it.
router::EngineResult answered(const AppResult<RecordingAnswer>& answer) {
    if (!answer) return tl::unexpected(answer.error());
    return recording_answer_json(*answer);
}

}  // namespace

nlohmann::json recording_answer_json(const RecordingAnswer& answer) {
    switch (answer.status) {
    case RecordingAnswer::Status::Recording: return {{"status", "recording"}};
    case RecordingAnswer::Status::Processing: return {{"status", "processing"}};
    case RecordingAnswer::Status::Retrying: return {{"status", "retrying"}};
    case RecordingAnswer::Status::Cancelled: break;
    }
    // Only a cancelled answer leaves the switch, and an empty reason omits the key altogether, so
    // readers must not expect "reason" to be present.
    if (answer.reason.empty()) return {{"status", "cancelled"}};
    return {{"status", "cancelled"}, {"reason", answer.reason}};
}

AppResult<dictation_value::StartRequest> start_request_from_json(const nlohmann::json& params) {
    const auto release = router::optional_bool(params, "stop_on_release");
    if (!release) return tl::unexpected(release.error());
    // The two parameters differ in strictness: an unusable target is dropped silently, whereas a
    // bad flag has already returned its error above. A flag without a value counts as false.
    return dictation_value::StartRequest{.target_window = target_from(params), .stop_on_release = release->value_or(false)};
}

void register_recording_commands(router::EngineHandlers& handlers, dictation::Services& services) {
    using router::EngineCommand;
    using router::EngineResult;
    using router::Json;
    handlers.add(EngineCommand::StartRecording,
                 router::DirectHandler([&services](const Json& params) -> EngineResult {
                     const auto request = start_request_from_json(params);
                     if (!request) return tl::unexpected(request.error());
                     return answered(start_dictation(services, *request));
                 }));
    handlers.add(EngineCommand::StopRecording,
                 router::DirectHandler([&services](const Json&) { return answered(stop_recording(services)); }));
    handlers.add(
        EngineCommand::CancelRecording,
        router::DirectHandler([&services](const Json&) { return answered(cancel_recording(services)); }));
    handlers.add(
        EngineCommand::RetryTranscription,
        router::DirectHandler([&services](const Json&) { return answered(retry_transcription(services)); }));
    handlers.add(EngineCommand::GetRecordingStatus, router::DirectHandler([&services](const Json&) {
                     return EngineResult(get_recording_status(services.recorder, *services.clock));
                 }));
}

}  // namespace brimvale::engine::dictation
