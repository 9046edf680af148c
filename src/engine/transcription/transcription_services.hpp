#pragma once
// What recognition needs of the recognisers built elsewhere; a member of
// audio::Services. Every member is optional: its absence has the behaviour
// documented beside it.

#include "app_error.hpp"
#include "engine/audio/preprocess.hpp"
#include "engine/transcription/transcription_result.hpp"
#include "required_call.hpp"
#include "settings_snapshot.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::transcription {

// Recognises prepared 16 kHz mono audio with the settings of the dictation
// (or request) recognised, such as its language; blocks the calling task.
using LocalRecogniser = RequiredCall<AppResult<TranscriptionResult>(std::shared_ptr<const std::vector<float>> samples_16k,
                                                                    const SettingsSnapshot& config)>;

struct TranscriptionServices {
    // `transcribe_with_service`. Absent: the local dispatch of this build:
    // "whisper-cpp" (and, with a warning, any unknown name) on the Whisper
    // recogniser; "parakeet" and "gigaam" on the members below; the cloud
    // services, and a local engine whose member is empty, answer a
    // Transcription error naming the missing recogniser.
    // `config` is the dictation's settings (language, vocabulary, the
    // service's own settings).
    std::optional<RequiredCall<AppResult<TranscriptionResult>(const std::string& service, audio::SharedAudio audio,
                                                              const SettingsSnapshot& config)>>
        transcribe_with_service;
    // `reload_service_model`, blocking; `config` is the settings of the
    // dictation (or of the request) being recognised, which choose the model
    // and its load options. Absent: `ensure_model_for_service`.
    std::optional<RequiredCall<void(const std::string& service, const SettingsSnapshot& config)>> reload_service_model;
    // The Parakeet and GigaAM recognisers of the local dispatch. Absent: that
    // engine is not part of the build.
    std::optional<LocalRecogniser> parakeet;
    std::optional<LocalRecogniser> gigaam;
};

}  // namespace brimvale::engine::transcription
