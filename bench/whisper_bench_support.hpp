#pragma once
// What the recognition benchmarks share: the bench audio, and one bare
// whisper.cpp run with the decoding parameters of our inference and nothing
// around it, the yardstick our paths are measured against.

#include <string>
#include <vector>

struct whisper_context;

namespace brimvale::engine::whisper {
class WhisperSlot;
}  // namespace brimvale::engine::whisper

namespace brimvale::bench {

// The thread count our inference uses with the model loaded now in `slot`.
unsigned inference_threads(const engine::whisper::WhisperSlot& slot);

// The value of the environment variable `name`, else `fallback`.
std::string env_or(const char* name, const char* fallback);

// The first channel of a WAV file as f32 samples, and its sample rate in
// `rate`; empty when the file cannot be read.
std::vector<float> read_wav(const std::string& path, int& rate);

// How the bare context is made: whisper.cpp's own defaults, or the choices
// our loader made for the model loaded now in the slot handed with it (GPU or
// not; flash attention only on a GPU).
enum class BareContext { WhisperDefaults, AsOurLoader };

// A whisper.cpp context for `model` that times `whisper_full` on its default
// state: the model load is paid once, outside every timing.
class BareWhisper {
public:
    BareWhisper(const std::string& model, BareContext kind, const engine::whisper::WhisperSlot& ours);
    ~BareWhisper();
    BareWhisper(const BareWhisper&) = delete;
    BareWhisper& operator=(const BareWhisper&) = delete;

    bool loaded() const { return context_ != nullptr; }
    // Seconds of one whisper_full over `audio` on `threads` threads, in
    // `language` ("auto" detects); negative when it fails.
    double recognise_secs(const std::vector<float>& audio, unsigned threads, const char* language = "auto");

private:
    whisper_context* context_ = nullptr;
};

}  // namespace brimvale::bench
