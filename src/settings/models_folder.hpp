#pragma once
// An engine's model folder as the settings place it: data_paths'
// engine_models_dir over the shared folder, the local folder and its switch
// from the settings cache, the data folder and the executable's folder.
// Log target `brimvale_lib::data_paths`.

#include <filesystem>
#include <string>

namespace brimvale::settings_cache {

// `engine` is a subfolder name: "ggml", "parakeet", "gigaam". Never fails.
std::filesystem::path engine_models_dir(const std::string& engine);

}  // namespace brimvale::settings_cache
