#pragma once
// Where a history entry's re-transcription meets the dictation pipeline: the
// decoded samples go through recognition and delivery like a dictation's,
// labelled "Re-transcription", with no history row written. Kept to this one
// function so the pipeline's shape can change behind it.
// Log target `brimvale_lib::engine::history::history_api`.

#include "errors/app_error.hpp"
#include "engine/delivery/deliver.hpp"
#include "engine/history/retranscription_start.hpp"
#include "service/service.hpp"
#include "engine/transcription/recognition.hpp"
#include "app/events.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::audio {
class Recorder;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::dictation {

inline constexpr std::string_view kRetranscriptionBusy =
    "Cannot re-transcribe while a recording or transcription is in progress";

// What a re-transcription works with, each member outliving its task: the
// recorder whose state it moves through Processing, the recognisers,
// delivery's context and where `bv:transcription_started` goes.
struct Retranscriber {
    audio::Recorder& recorder;
    transcription::RecognitionContext recognition;
    delivery::DeliveryContext delivery;
    Events& events;
};

using history::RetranscriptionJob;

// Under the recording lifecycle lock: refuses with the Engine error
// kRetranscriptionBusy unless the recorder's state is Idle; otherwise enters
// Processing, emits `bv:transcription_started` {} and spawns the task that
// recognises the samples (reloading the service's model first), hands the
// result to delivery and returns the state to Idle. A result whose processing
// run was reset meanwhile (cancel, watchdog) is dropped. The task keeps a
// copy of `context`.
AppResult<void> start_retranscription(const Retranscriber& context, RetranscriptionJob job);

}  // namespace brimvale::engine::dictation
