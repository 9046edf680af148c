#pragma once
// The speech decoder the headless modes measure, behind a small seam: the
// real one is whisper.cpp (whisper_decoder.cpp); tests script a fake one with
// chosen texts and durations.

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimvale::headless {

struct ModelOptions {
    bool use_gpu = false;
    bool flash_attn = false;

    bool operator==(const ModelOptions&) const = default;
};

struct DecodeOptions {
    unsigned threads = 1;
    std::optional<std::string> language;  // nothing: detect the language
    bool single_segment = false;
    // Token timestamps with one word per segment (the live preview's layout).
    bool word_timestamps = false;

    bool operator==(const DecodeOptions&) const = default;
};

// One decoding state of a loaded model; the result of the last decode stays
// readable until the next one.
class DecodingState {
public:
    virtual ~DecodingState() = default;
    // Decodes the whole buffer. An empty buffer is refused with an error.
    virtual tl::expected<void, std::string> decode(std::span<const float> samples, const DecodeOptions& options) = 0;
    // The segment texts of the last decode, in order, as the decoder gave them.
    virtual std::vector<std::string> segment_texts() const = 0;
};

class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    virtual tl::expected<std::unique_ptr<DecodingState>, std::string> create_state() = 0;
};

// Loads a model file; the error is the decoder's own text.
using ModelLoader =
    std::function<tl::expected<std::unique_ptr<SpeechModel>, std::string>(const std::string& path, const ModelOptions&)>;

// whisper.cpp: the model without a state, states made on demand.
ModelLoader whisper_model_loader();

}  // namespace brimvale::headless
