/*
 * Tries the candidate names in the caller's order and returns the first existing path; a folder
 * counts too, and a lookup that fails counts as absent.
 */
#include "engine/inference/onnx_model_dir.hpp"

#include <system_error>

namespace brimvale::engine::inference {

std::optional<std::filesystem::path> first_present(const std::filesystem::path& dir,
                                                   std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        std::error_code ec;
        auto path = dir / name;
        if (std::filesystem::exists(path, ec)) return path;
    }
    return std::nullopt;
}

}  // namespace brimvale::engine::inference
