#pragma once
// The local LLM's models on disk: the built-in catalogue of recommended GGUF
// models and the one folder ("llm" inside the Whisper models folder) that
// holds every model file the local engine may load.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::engine::models {

// One recommended model: where the model hub publishes its file, and how the
// settings page shows it.
struct LocalLlmCatalogEntry {
    std::string_view id;  // used in commands and in `llm_local_model`
    std::string_view name;
    std::string_view repo;  // owner/name on the model hub
    std::string_view file;  // the same name in the repository and in the folder
    std::string_view license;
    std::string_view recommended_lang;  // "ru", "en" or empty
    std::uint64_t size_mb = 0;          // approximate, for display
    bool thinking = false;              // writes reasoning blocks before its answer
};

// The catalogue of local LLM models, in display order.
std::span<const LocalLlmCatalogEntry> local_llm_catalog();
// The ids of the catalogue, in the same order.
std::span<const std::string_view> local_llm_catalog_ids();
// The entry whose id equals `id` exactly, or nullptr.
const LocalLlmCatalogEntry* local_llm_catalog_entry(std::string_view id);

inline constexpr std::string_view kLocalLlmSubdir = "llm";
inline constexpr std::string_view kGgufExtension = ".gguf";

// The folder, created with its parents when missing: "Failed to create
// models directory: <error>" or "failed to create local-LLM models dir:
// <error>".
tl::expected<std::filesystem::path, std::string> local_llm_models_dir();
// The folder joined with `file_name`, or the folder's error.
tl::expected<std::filesystem::path, std::string> local_llm_file_path(std::string_view file_name);

}  // namespace brimvale::engine::models
