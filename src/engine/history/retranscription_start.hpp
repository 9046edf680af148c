#pragma once
// How the history's re-transcription command starts one: the job it hands
// over and the call that takes it, given by the dictation pipeline, so the
// history store need not know the pipeline.

#include "errors/app_error.hpp"
#include "service/service.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace brimvale::engine::history {

// One re-transcription: mono f32 samples at 16 kHz, the recogniser to use
// and the seconds of audio.
struct RetranscriptionJob {
    std::shared_ptr<const std::vector<float>> samples;
    service::Service service = service::Service::WhisperCpp;
    float duration_secs = 0.0f;
};

// Starts `job` (or refuses it, busy) and answers at once.
using StartRetranscription = std::function<AppResult<void>(RetranscriptionJob job)>;

}  // namespace brimvale::engine::history
