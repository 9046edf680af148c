#pragma once
// The speech models the application can download, by heart: six Whisper
// models in GGML format, four Parakeet and four GigaAM models in ONNX format,
// and the expected SHA-256 of their files. The tables are constant for the
// whole process and walked in their stored order.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brimvale::engine::models {

// One file of an ONNX model: its name inside the model folder, its path
// relative to the repository or base address (may contain "/"), and its
// approximate size for progress and the disk-space check.
struct ModelFileSpec {
    std::string_view local_name;
    std::string_view remote_name;
    std::uint64_t size_bytes;
};

// A row of whisper_catalog(). `sha256` is 64 lower-case hex characters.
struct WhisperModelInfo {
    std::string_view id;
    std::string_view name;
    std::string_view repo;
    std::string_view file;
    std::string_view description;
    std::string_view sha256;
    std::span<const std::string_view> languages;
    std::uint64_t size_bytes;
};

// A row of parakeet_catalog() or gigaam_catalog(). `source` is a hub repository
// id (Parakeet) or the "/resolve/main" base address of the files (GigaAM).
// `size_bytes` is the row's own figure, not the sum of its files.
struct OnnxModelInfo {
    std::string_view id;
    std::string_view name;
    std::string_view source;
    std::string_view dir_name;
    std::span<const ModelFileSpec> files;
    std::string_view description;
    std::span<const std::string_view> languages;
    std::uint64_t size_bytes;
};

// The 100 language codes of Whisper in the order of their ids (en first,
// yue last).
std::span<const std::string_view> whisper_languages();
// The 25 language codes of the multilingual Parakeet models.
std::span<const std::string_view> parakeet_languages();

std::span<const WhisperModelInfo> whisper_catalog();
std::span<const OnnxModelInfo> parakeet_catalog();
std::span<const OnnxModelInfo> gigaam_catalog();

// The hub repository holding the GGML Whisper files of the catalogue.
inline constexpr std::string_view kWhisperGgmlRepo = "ggerganov/whisper.cpp";
// The hub repository of the GigaAM v3 ONNX export (the GigaAM rows' source
// is that repository's file address on the default hub).
inline constexpr std::string_view GIGAAM_HUB_REPO = "istupakov/gigaam-v3-onnx";

// Lookups by exact, case-sensitive id; nothing for an unknown id.
const WhisperModelInfo* find_whisper_model(std::string_view id);
const OnnxModelInfo* find_parakeet_model(std::string_view id);
const OnnxModelInfo* gigaam_catalog_entry(std::string_view id);

// The expected SHA-256 of one file of an ONNX model; nothing for a pair the
// table does not name (vocabularies, configuration files, unchecked models).
std::optional<std::string_view> expected_file_sha256(std::string_view model_id, std::string_view local_name);

// Whether a GGML file found on disk (its stem and full path) is the file of
// `row`: the path ends with the row's file name, or the stem is the id or
// "ggml-" + the id. Exact and case-sensitive.
bool ggml_file_matches_model(const WhisperModelInfo& row, std::string_view stem, std::string_view full_path);

}  // namespace brimvale::engine::models
