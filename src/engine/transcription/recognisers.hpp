#pragma once
// What recognition needs of the recognisers built elsewhere; a member of
// dictation::Services. The recognition and the model reload are required;
// an empty local recogniser is an engine left out of the build.

#include "errors/app_error.hpp"
#include "engine/audio/preprocess.hpp"
#include "service/service.hpp"
#include "engine/recognition_result/transcription_result.hpp"
#include "required_call.hpp"
#include "settings/settings_snapshot.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::transcription {

// Recognises prepared 16 kHz mono audio with the settings of the dictation
// (or request) recognised, such as its language; blocks the calling task.
using LocalRecogniser = RequiredCall<AppResult<recognition_result::TranscriptionResult>(std::shared_ptr<const std::vector<float>> samples_16k,
                                                                    const SettingsSnapshot& config)>;

// The on-device recognisers beside Whisper. Empty: that engine is not part of
// the build.
struct LocalRecognisers {
    std::optional<LocalRecogniser> parakeet;
    std::optional<LocalRecogniser> gigaam;
};

struct Recognisers {
    // Recognises with `service`: in the program the cloud dispatch, which
    // hands the local services (and a name it does not know) to the local
    // dispatch (see transcribe_locally); `local_recognisers` (recognition.hpp)
    // is the local dispatch alone. `config` is the dictation's settings
    // (language, vocabulary, the service's own settings, and the `service`
    // setting whose text names a service the program does not know).
    RequiredCall<AppResult<recognition_result::TranscriptionResult>(service::Service service, audio::SharedAudio audio,
                                                const SettingsSnapshot& config)>
        transcribe_with_service;
    // Loads what `service` needs, blocking; `config` is the settings of the
    // dictation (or of the request) being recognised, which choose the model
    // and its load options. In the program `ensure_model_for_service` on the
    // pipeline's model backend.
    RequiredCall<void(service::Service service, const SettingsSnapshot& config)> reload_service_model;
    // The on-device recognisers the local dispatch uses.
    LocalRecognisers local;
};

}  // namespace brimvale::engine::transcription
