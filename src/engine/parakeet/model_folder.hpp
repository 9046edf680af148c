#pragma once
// Parakeet model folders turned into ready models: a TDT model (encoder and
// decoder-joint networks with a plain-text vocabulary) or a CTC model (one
// network with a tokenizer.json vocabulary), each with its built-in feature
// configuration and its ONNX Runtime sessions.

#include "engine/parakeet/ctc_tokenizer.hpp"
#include "engine/parakeet/mel_features.hpp"
#include "engine/parakeet/recognizer_error.hpp"

#include <onnxruntime_cxx_api.h>
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::engine::parakeet {

inline constexpr std::uint32_t kCtcBlankId = 1024;
// Real vocabularies hold about 8,000 tokens; an id past this ends the load.
inline constexpr std::uint64_t kMaxVocabEntries = 1u << 20;
// The fewest entries a TDT vocabulary can have: a token and the blank.
inline constexpr std::size_t kMinVocabEntries = 2;
// The most duration scores a TDT joint network adds after the vocabulary's.
inline constexpr std::uint64_t kMaxTdtDurations = 8;

struct ExecutionConfig {
    unsigned intra_threads = 4;
    unsigned inter_threads = 1;
    // Gets the options after the settings above, last.
    std::function<tl::expected<void, std::string>(Ort::SessionOptions&)> configure;
};

// Which precision a folder holding both should load.
enum class Precision { Full, Int8 };

struct TdtModel {
    std::unique_ptr<Ort::Session> encoder;
    std::unique_ptr<Ort::Session> decoder_joint;
    std::vector<std::string> vocab;
    std::size_t vocab_size = 0;
    FeatureConfig features;
    std::filesystem::path encoder_file;
    std::filesystem::path decoder_file;
};

struct CtcModel {
    std::unique_ptr<Ort::Session> session;
    FeatureConfig features;
    CtcTokenizer tokenizer;
    std::uint32_t blank_id = kCtcBlankId;
    std::filesystem::path model_file;
};

// vocab.txt: "token id" split at the first space; lines without a space
// skipped; a later line with the same id wins; gaps are empty.
tl::expected<std::vector<std::string>, RecognizerError> read_vocab_file(const std::filesystem::path& file);

// Optimisation level 3, intra- and inter-op threads, then the hook.
tl::expected<Ort::SessionOptions, RecognizerError> create_model_session(const ExecutionConfig& execution);

// The encoder and decoder-joint files of a TDT folder for a precision: for
// Full the full-precision files first, then the int8 ones; for Int8 only the
// int8 files ("No encoder model found in <dir>" / "No decoder_joint model
// found in <dir>" without them).
tl::expected<std::filesystem::path, RecognizerError> tdt_encoder_file(const std::filesystem::path& dir,
                                                                     Precision precision);
tl::expected<std::filesystem::path, RecognizerError> tdt_decoder_file(const std::filesystem::path& dir,
                                                                     Precision precision);

tl::expected<TdtModel, RecognizerError> load_tdt_model(const std::filesystem::path& dir,
                                                       const ExecutionConfig& execution,
                                                       Precision precision = Precision::Full);
tl::expected<CtcModel, RecognizerError> load_ctc_model(const std::filesystem::path& path,
                                                       const ExecutionConfig& execution);

}  // namespace brimvale::engine::parakeet
