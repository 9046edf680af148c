#pragma once
// The recording commands: start, stop, cancel and retry a dictation. Each
// holds the recorder's lifecycle lock from its start to its return (start only
// after its first model check, so a slow model load does not hold up a stop),
// answers a JSON object with a "status" key, and refuses with an AppError
// whose text the interface matches. They block the calling worker while they
// wait (model load, extra buffer, consumer join), so they run on the runtime.
// Each works on the recorder and the collaborators of `services`, which
// outlives the dictations it starts.
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "errors/app_error.hpp"
#include "engine/audio/audio_state.hpp"
#include "dictation_value/dictation.hpp"
#include "engine/dictation/finish_dictation.hpp"
#include "engine/dictation/services.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brimvale::engine::dictation {

// A press shorter than this is a cancel, milliseconds.
inline constexpr std::int64_t kMinPressMs = 150;
// Upper bounds of the extra recording after the stop and of the warm-up, ms.
inline constexpr std::uint64_t kMaxExtraRecordingBufferMs = 2000;
inline constexpr std::uint64_t kMaxMicWarmupMs = 2000;
// How long a stop or cancel waits for the consumer loop to end.
inline constexpr auto kConsumerJoinTimeout = std::chrono::milliseconds(500);
// Device discovery or stream opening slower than this is logged, ms.
inline constexpr std::int64_t kSlowDeviceStepMs = 50;

// Answers {"status": "recording"} or, when the push-to-talk key was let go
// before the model was ready (`request.stop_on_release`), {"status":
// "cancelled", "reason": "released_before_ready"}.
AppResult<nlohmann::json> start_dictation(Services& services, const StartRequest& request);
// Hands the recording to finish_dictation and answers what it answers, or {"status": "cancelled",
// "reason": "too_short"} for a press under 150 ms. Engine "Not recording".
AppResult<nlohmann::json> stop_recording(Services& services);
// {"status": "cancelled", "reason": "reset"} when Processing was reset,
// {"status": "cancelled"} when a recording was thrown away. Engine "Not recording".
AppResult<nlohmann::json> cancel_recording(Services& services);
// {"status": "retrying"}. Engine "Cannot retry while recording or processing",
// Engine "No retry audio available".
AppResult<nlohmann::json> retry_transcription(Services& services);

}  // namespace brimvale::engine::dictation
