#pragma once
// The Parakeet recogniser's error kinds and their display texts.

#include <string>

namespace brimvale::engine::parakeet {

enum class RecognizerErrorKind { Io, OnnxRuntime, AudioProcessing, Model, Tokenizer, Config };

struct RecognizerError {
    RecognizerErrorKind kind;
    std::string text;

    static RecognizerError io(std::string t) { return {RecognizerErrorKind::Io, std::move(t)}; }
    static RecognizerError onnx(std::string t) { return {RecognizerErrorKind::OnnxRuntime, std::move(t)}; }
    static RecognizerError audio(std::string t) { return {RecognizerErrorKind::AudioProcessing, std::move(t)}; }
    static RecognizerError model(std::string t) { return {RecognizerErrorKind::Model, std::move(t)}; }
    static RecognizerError tokenizer(std::string t) { return {RecognizerErrorKind::Tokenizer, std::move(t)}; }
    static RecognizerError config(std::string t) { return {RecognizerErrorKind::Config, std::move(t)}; }
};

// "IO error: ...", "ONNX Runtime error: ...", "Audio processing error: ...",
// "Model error: ...", "Tokenizer error: ...", "Config error: ...".
std::string format_recognizer_error(const RecognizerError& error);

}  // namespace brimvale::engine::parakeet
