#pragma once
// Checks a Whisper model file in the GGML layout before whisper.cpp reads it.
// whisper.cpp trusts the file: a truncated or forged one aborts the process,
// allocates without bound or is reported as loaded with no weights. The check
// reads the whole structure (magic, hyper-parameters within the bounds of real
// Whisper models, mel filter table, vocabulary, every tensor header with its
// known name, type and shape) and requires the last tensor's data to end
// exactly at the end of the file. It reads headers only and skips the data.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace brimvale::engine::models {

// Bounds of real Whisper models (tiny … large-v3, English-only and
// multilingual, distilled variants) with room for fine-tuned relatives.
inline constexpr std::int32_t kMaxWhisperVocab = 52'000;
inline constexpr std::int32_t kMaxWhisperAudioCtx = 1'500;
inline constexpr std::int32_t kMaxWhisperState = 1'280;
inline constexpr std::int32_t kMaxWhisperHeads = 20;
inline constexpr std::int32_t kMaxWhisperLayers = 32;
inline constexpr std::int32_t kMaxWhisperTextCtx = 448;
inline constexpr std::int32_t kMaxWhisperFftBins = 1'025;
inline constexpr std::uint32_t kMaxWhisperTokenBytes = 1'024;
inline constexpr std::int32_t kMaxGgmlTensorNameBytes = 128;

// The reason the file cannot be a Whisper model, or nothing when it can.
// `size` is the number of bytes `in` holds from its position on.
tl::expected<void, std::string> check_ggml_whisper_stream(std::istream& in, std::uint64_t size);
tl::expected<void, std::string> check_ggml_whisper_file(const std::filesystem::path& path);

}  // namespace brimvale::engine::models
