#pragma once
// The recording commands: start, stop, cancel and retry a dictation. Each
// holds the recorder's lifecycle lock from its start to its return (start only
// after its first model check, so a slow model load does not hold up a stop),
// answers a RecordingAnswer (the router makes the JSON of it), and refuses with an AppError
// whose code the interface reads. They block the calling worker while they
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

// Answers Recording or, when the push-to-talk key was let go before the
// model was ready (`request.stop_on_release`), Cancelled for
// "released_before_ready".
AppResult<RecordingAnswer> start_dictation(Services& services, const dictation_value::StartRequest& request);
// Hands the recording to finish_stopped_recording and answers what it
// answers, or Cancelled for "too_short" for a press under 150 ms. Engine "Not
// recording".
AppResult<RecordingAnswer> stop_recording(Services& services);
// Cancelled for "reset" when Processing was reset, Cancelled without a reason
// when a recording was thrown away. Engine "Not recording".
AppResult<RecordingAnswer> cancel_recording(Services& services);
// Retrying. Engine "Cannot retry while recording or processing", Engine "No
// retry audio available".
AppResult<RecordingAnswer> retry_transcription(Services& services);

}  // namespace brimvale::engine::dictation
