#pragma once
// `transcribe_with_service`: the one entry that turns a prepared recording
// into text. Local service names go to the local engines; "remote-server",
// "openai" and "yandex" send the audio over HTTP through the shared client
// and retry loop, waiting between attempts on the retry clock the caller
// hands in. Nothing here touches the recording state, the history or the
// interface. Settings are read from `config`: a dictation's own, or the
// settings as they are now for a call that belongs to no dictation.

#include "errors/app_error.hpp"
#include "engine/http/retry_clock.hpp"
#include "engine/audio/preprocess.hpp"
#include "service/service.hpp"
#include "engine/recognition_result/transcription_result.hpp"
#include "settings/settings_snapshot.hpp"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brimvale::engine::api_engines {

using recognition_result::TranscriptionResult;

inline constexpr std::uint32_t kCloudAttempts = 3;
// Per-attempt time-outs when their settings are missing, and the least any
// setting gives.
inline constexpr std::uint64_t kDefaultRemoteTimeoutSecs = 120;
inline constexpr std::uint64_t kDefaultOpenAiTimeoutSecs = 120;
inline constexpr std::uint64_t kDefaultYandexTimeoutSecs = 60;
inline constexpr std::uint64_t kMinServiceTimeoutSecs = 5;

// The local dispatch: "whisper-cpp", "parakeet", "gigaam", and Unknown
// (which it answers with Whisper after its warning).
using LocalRecogniser = std::function<AppResult<TranscriptionResult>(service::Service service, audio::SharedAudio audio)>;

// The cloud services with their recognisers above; every other service goes
// to `local`.
AppResult<TranscriptionResult> transcribe_with_service(http::RetryClock& clock, service::Service service,
                                                       audio::SharedAudio audio, const LocalRecogniser& local,
                                                       std::stop_token stop, const SettingsSnapshot& config);

AppResult<TranscriptionResult> transcribe_remote_server(http::RetryClock& clock, const audio::PreparedAudio& audio,
                                                        std::stop_token stop, const SettingsSnapshot& config);
AppResult<TranscriptionResult> transcribe_openai(http::RetryClock& clock, const audio::PreparedAudio& audio,
                                                 std::stop_token stop, const SettingsSnapshot& config);
AppResult<TranscriptionResult> transcribe_yandex(http::RetryClock& clock, const audio::PreparedAudio& audio,
                                                 std::stop_token stop, const SettingsSnapshot& config);

// "en-US" for exactly "en", "ru-RU" for everything else.
std::string_view yandex_language_code(std::string_view language);
// The Yandex recognition URL with its query for `code`.
std::string yandex_recognize_url(std::string_view code);

}  // namespace brimvale::engine::api_engines
