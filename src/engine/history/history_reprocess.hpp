#pragma once
// Working again on a stored dictation: its recording recognised once more
// with the service selected now (the entry stays as it is), or its text sent
// through the LLM again in a chosen mode (the entry takes the new text and
// keeps the text from before its first refinement in raw_text).

#include "errors/app_error.hpp"
#include "engine/history/retranscription_start.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::engine::audio {
class ResamplerCache;
}  // namespace brimvale::engine::audio

namespace brimvale::engine::history {

// The WAV decode of a recording: mono f32 at 16 kHz, or the decoder's text.
using WavDecoder = std::function<tl::expected<std::vector<float>, std::string>(std::span<const std::uint8_t>)>;

// `postprocess_with_mode` of the LLM module: the text, the mode id, whether
// the HTTP send may retry, whether token use is recorded.
using PostprocessWithMode = std::function<AppResult<std::string>(const std::string& text, const std::string& mode,
                                                                 bool allow_retries, bool record_usage)>;

class HistoryDb;

// What the two commands work with, each member outliving them: the history
// database the entry is read from (and the re-refined text written to), the
// converter a recording is resampled with, the start of a re-transcription,
// and the LLM module's `postprocess_with_mode` (empty: re-refinement answers
// "LLM post-processing is not part of this build" as an Engine error).
struct HistoryReprocessing {
    HistoryDb& db;
    audio::ResamplerCache& resamplers;
    StartRetranscription start_retranscription;
    const PostprocessWithMode& postprocess_with_mode;
};

// `retranscribe_from_history` {id} → {status: "retranscribing",
// duration_secs}. Reads the entry's recording, decodes it (`decode`, the
// library's WAV reader resampling with `context.resamplers` when empty; an
// exception it throws is "WAV decode task failed: <what>"), logs the duration and hands the samples to
// start_retranscription with the `service` setting. Errors: Command "Missing
// 'id' parameter"; Engine: the entry reader's text, "No audio file associated
// with this entry", "Audio file not found: <path>", "Failed to read audio
// file: <error>", the decoder's text, and the busy refusal of
// start_retranscription. Blocking: runs on the blocking pool.
AppResult<nlohmann::json> retranscribe_from_history(const HistoryReprocessing& context, const nlohmann::json& params,
                                                    const WavDecoder& decode = {});

// `rerefine_from_history` {id, mode} → {id, text, raw_text, llm_mode,
// llm_provider, llm_model}. The source is raw_text when it is not blank,
// else text; the mode is `mode` when it is a string, else the `llm_mode`
// setting. The text goes through `context.postprocess_with_mode`. Errors:
// Command "Missing 'id' parameter", "Entry has no text to re-process"; the
// post-processing's error unchanged; Engine: "LLM post-processing is not part
// of this build" (no post-processing wired), the entry reader's text,
// kHistoryDbNotInitialized, "Failed to re-refine text for id=<id>: <error>",
// "Entry not found (id=<id>)". Blocks while the LLM works.
AppResult<nlohmann::json> rerefine_from_history(const HistoryReprocessing& context, const nlohmann::json& params);

}  // namespace brimvale::engine::history
