/*
 * Decides whether a model folder can be loaded, stopping at the first check that fails: a model
 * file by preference order, then its readability and size, then the vocabulary.
 */
#include "engine/onnx_model_dir.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace brimvale::engine {

std::optional<std::filesystem::path> first_present(const std::filesystem::path& dir,
                                                   std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        std::error_code ec;
        auto path = dir / name;
        // With the error code passed, exists() returns false when the lookup itself fails, so an
        // unreachable name is skipped like an absent one.
        if (std::filesystem::exists(path, ec)) return path;
    }
    return std::nullopt;
}

AppResult<void> check_onnx_model_file(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // file_size alone needs no read permission on the file, so opening it is a separate test.
    if (ec || !std::ifstream(file, std::ios::binary)) {
        return tl::unexpected(AppError::model_load(fmt::format("Cannot read model file: {}", file.string())));
    }
    if (size < kMinOnnxModelBytes) {
        return tl::unexpected(AppError::model_load(
            fmt::format("Model file too small ({} bytes), may be corrupted or incomplete: {}", size, file.string())));
    }
    return {};
}

AppResult<void> check_gigaam_model_dir(const std::filesystem::path& dir) {
    // The order of names decides: a truncated model.onnx fails the folder even when a complete
    // model.int8.onnx lies beside it.
    auto model = first_present(dir, {"model.onnx", "model.int8.onnx", "model.fp16.onnx"});
    if (!model) return tl::unexpected(AppError::model_load(fmt::format("No ONNX model file in {}", dir.string())));
    if (auto ok = check_onnx_model_file(*model); !ok) return ok;
    std::error_code ec;
    if (!std::filesystem::exists(dir / "vocab.txt", ec)) {
        return tl::unexpected(AppError::model_load(fmt::format("No vocabulary found in {}", dir.string())));
    }
    return {};
}

}  // namespace brimvale::engine
