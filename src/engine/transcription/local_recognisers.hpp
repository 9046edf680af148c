#pragma once
// The local recognisers besides Whisper (Parakeet, GigaAM) as the dictation's
// dispatch reaches them: each registers its transcription entry here at
// start-up; an engine with nothing registered is not part of the build.

#include "app_error.hpp"
#include "engine/engine_state.hpp"
#include "engine/transcription/transcription_result.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace brimvale::engine::transcription {

// Recognises prepared 16 kHz mono audio; blocks the calling task.
using LocalRecogniser =
    std::function<AppResult<TranscriptionResult>(std::shared_ptr<const std::vector<float>> samples_16k)>;

// Registers (or, with an empty function, removes) the entry of `kind`.
void register_local_recogniser(EngineKind kind, LocalRecogniser recogniser);
// The registered entry; empty when none.
LocalRecogniser local_recogniser(EngineKind kind);

}  // namespace brimvale::engine::transcription
