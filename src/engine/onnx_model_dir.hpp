#pragma once
// Checks of ONNX model folders before a load, shared by the GigaAM and
// Parakeet lookups: the first present model file must be readable and at
// least 1,000,000 bytes long (a shorter one is an interrupted download), and
// the vocabulary must be there.

#include "app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace brimvale::engine {

inline constexpr std::uint64_t kMinOnnxModelBytes = 1'000'000;

// The first of `names` that exists in `dir`.
std::optional<std::filesystem::path> first_present(const std::filesystem::path& dir,
                                                   std::initializer_list<std::string_view> names);

// ModelLoad "Cannot read model file: <path>" or "Model file too small (<n>
// bytes), may be corrupted or incomplete: <path>".
AppResult<void> check_onnx_model_file(const std::filesystem::path& file);

// model.onnx, model.int8.onnx or model.fp16.onnx (the first present) and vocab.txt.
AppResult<void> check_gigaam_model_dir(const std::filesystem::path& dir);

}  // namespace brimvale::engine
