/*
 * Turns a RecognizerError into display text by putting a prefix chosen by its kind before its own
 * text.
 */
#include "engine/parakeet/recognizer_error.hpp"

namespace brimvale::engine::parakeet {

std::string format_recognizer_error(const RecognizerError& error) {
    switch (error.kind) {
        case RecognizerErrorKind::Io: return "IO error: " + error.text;
        case RecognizerErrorKind::OnnxRuntime: return "ONNX Runtime error: " + error.text;
        case RecognizerErrorKind::AudioProcessing: return "Audio processing error: " + error.text;
        case RecognizerErrorKind::Model: return "Model error: " + error.text;
        case RecognizerErrorKind::Tokenizer: return "Tokenizer error: " + error.text;
        case RecognizerErrorKind::Config: return "Config error: " + error.text;
    }
    // Reached for a value outside the listed kinds, which gives the bare text without a prefix.
    return error.text;
}

}  // namespace brimvale::engine::parakeet
