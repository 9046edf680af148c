#pragma once
// The first present of a list of file names in a model folder, shared by the
// GigaAM loader. The folder checks themselves are models::check_*_model_dir.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace brimvale::engine::inference {

// The first of `names` that exists in `dir`.
std::optional<std::filesystem::path> first_present(const std::filesystem::path& dir,
                                                   std::initializer_list<std::string_view> names);

}  // namespace brimvale::engine::inference
