#pragma once
// One live-preview tick: the window resampled to 16 kHz and recognised word by
// word with the model loaded in a model backend's slot, without waiting for
// anything the model or its slot is busy with (a busy model skips the tick).

#include "service/service.hpp"
#include "engine/streaming/live_preview.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::engine::audio {
class ResamplerCache;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::streaming {

// The least audio a tick recognises: one second at 16 kHz.
inline constexpr std::size_t kMinTickSamples16k = 16'000;

// Blocking. `samples` are mono at `rate`, resampled with `resamplers`'
// converter (the pipeline's, Services::resamplers); the model is the one in
// the Whisper slot of `models` (a backend without one answers Unloaded).
// Whisper ("whisper-cpp") answers one word per segment with its end in 10 ms
// units; `language` empty or "auto" lets the model detect it (and the
// detected code is answered); a non-empty `prompt` is the initial prompt.
// Errors: "resample: {}", "preview inference: {}", "segment {}: {}",
// "preview_infer: unsupported service '{}'".
PreviewTickOutcome live_preview_tick(residency::ModelBackend& models, audio::ResamplerCache& resamplers,
                                     const std::vector<float>& samples, std::uint32_t rate, service::Service service,
                                     const std::string& language, const std::string& prompt);

}  // namespace brimvale::engine::streaming
