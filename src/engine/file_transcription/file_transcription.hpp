#pragma once
// File transcription: the engine command `transcribe_file` turns an audio or
// video file into text with the active speech service (optionally translated
// by the LLM), reporting progress through events; and the two task-registry
// commands `get_transcription_task` and `cancel_transcription`.
//
// WAV files are read directly; other audio formats and the audio track of a
// video go through the outside converter (audio_converter.hpp) into a
// temporary WAV first, deleted once read. The samples then take the gain,
// silence-trimming and normalisation steps of a dictation before recognition.
// Nothing is written to the history and nothing is inserted anywhere.
// Log target `brimvale_lib::engine::transcription`.

#include "errors/app_error.hpp"
#include "engine/llm_step/llm_step.hpp"
#include "engine/file_transcription/audio_converter.hpp"
#include "engine/router/engine_handlers.hpp"
#include "engine/transcription/recognisers.hpp"
#include "engine/transcription/recognition.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brimvale::engine::audio {
class ResamplerCache;
class VoiceActivity;
}  // namespace brimvale::engine::audio
namespace brimvale::engine::llm_step {
class LlmCancel;
}  // namespace brimvale::engine::llm_step

namespace brimvale::engine::file_transcription {

using Json = nlohmann::json;

// The interface gives up on the command after this long, so the model check
// before recognition is awaited no longer than that.
inline constexpr std::chrono::seconds kModelCheckTimeout{300};

// The largest WAV decoded into memory, the user's file or the one the
// converter makes of another format (16 kHz mono, about 1 h 49 min at this
// size): the whole file is held as samples while it is prepared, several
// times its size at the peak. A larger one is refused before it is read:
// "audio file is too large (<n> MB, limit 200 MB)" ("extracted audio is too
// large ..." for the converter's). A path that is no regular file is refused
// with "Not a regular file: '<path>'" (Command) without being opened.
inline constexpr std::uint64_t kMaxTranscriptionAudioBytes = 200ULL * 1024 * 1024;

// The most 16 kHz samples a file is decoded to, whatever its rate and sample
// size: what a WAV of kMaxTranscriptionAudioBytes holds at 16 kHz, 16-bit
// mono (about 1 h 49 min). Computed from the header before anything is
// decoded, so a small file at a low rate (199 MB at 1 kHz, 8-bit, would
// become 13 GB of samples) is refused up front: "audio file is too long to
// transcribe (<n> min at 16 kHz, limit 109 min)" ("extracted audio is too
// long ..." for the converter's).
inline constexpr std::uint64_t kMaxTranscriptionSamples = kMaxTranscriptionAudioBytes / 2;

// How a file is decoded, chosen by its lower-cased extension.
enum class FileKind : std::uint8_t {
    Video,        // mp4 avi mkv mov webm flv: the audio track is converted
    Wav,          // read directly
    Audio,        // mp3 flac ogg m4a wma aac opus: converted
    Unsupported,
};

// The text after the last dot of the file name, lower-cased; "" for a name
// without one or one that is not valid UTF-8.
std::string file_extension(const std::string& path);
// The video list is checked first, so "webm" is a video.
FileKind classify_extension(std::string_view extension);

// What the command needs of modules that tests replace. Every empty member has the behaviour documented beside it.
struct FileTranscriptionServices {
    // Empty: the outside program through SpawnedConverter.
    std::shared_ptr<AudioConverter> converter;
    // `postprocess_with_mode` of the LLM module (the same seam the dictation's
    // LLM step uses). Empty: every translation chunk fails, so a requested
    // translation answers the untranslated text with `bv:llm_error`. The LLM
    // module must report a text it returned unprocessed as an error here.
    std::shared_ptr<llm_step::LlmPostProcessor> llm;
};

// What the command works with, each member outliving it: the modules above;
// the converter to 16 kHz and the voice-activity module (null: unavailable)
// of the samples' preparation; the recognisers (those of the dictation
// pipeline); and the cancel flag the translation registers on.
struct FileTranscriber {
    const FileTranscriptionServices& modules;
    audio::ResamplerCache& resamplers;
    audio::VoiceActivity* voice_activity = nullptr;
    transcription::RecognitionContext recognition;
    llm_step::LlmCancel& llm_cancel;
};

// `transcribe_file` run to its end on the calling thread. Blocking: the
// registered handler runs it on the blocking pool, where an exception ends
// the command as "file transcription ran out of memory" (std::bad_alloc) or
// "file transcription failed unexpectedly (see the log)", its own text only
// logged. Converts, recognises and translates with `context`.
AppResult<Json> transcribe_file(const FileTranscriber& context, const Json& params);

// `get_transcription_task`: "Missing 'task_id' parameter", else
// "Task not found: {}" (nothing ever registers a task). Engine errors.
AppResult<Json> get_transcription_task(const Json& params);
// `cancel_transcription`: "Missing 'task_id' parameter" (Engine), else
// {"success": false, "task_id": <as given>}.
AppResult<Json> cancel_transcription(const Json& params);

// Adds to `handlers` the three engine-command handlers. Call at start-up;
// the members of `context` outlive the commands.
void register_file_transcription_commands(router::EngineHandlers& handlers, const FileTranscriber& context);

}  // namespace brimvale::engine::file_transcription
