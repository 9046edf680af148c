/*
 * Holds a compile-time table of recommended models and works out where their files live on disk.
 * Lookups return views and pointers into that table, which lasts as long as the program, so
 * callers need not copy or free them. The path functions build on the Whisper models folder and
 * create what is missing before they return a path.
 */
#include "engine/models/local_llm_catalog.hpp"

#include "engine/models/model_files.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace brimvale::engine::models {
namespace {

constexpr std::string_view kLicense = "Apache-2.0";

// The row order is the order callers see. The array size is written out by hand: a size larger
// than the number of rows would compile and leave entries with an empty id.
constexpr std::array<LocalLlmCatalogEntry, 5> kCatalog = {{
    {"qvikhr-3-4b-instruction", "QVikhr 3 4B Instruction (Q4_K_M)", "Vikhrmodels/QVikhr-3-4B-Instruction-GGUF",
     "QVikhr-3-4B-Instruction-Q4_K_M.gguf", kLicense, "ru", 2500, false},
    {"qwen3-4b-instruct-2507", "Qwen3 4B Instruct 2507 (Q4_K_M)", "bartowski/Qwen_Qwen3-4B-Instruct-2507-GGUF",
     "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf", kLicense, "en", 2500, false},
    {"qvikhr-3-1.7b-noreasoning", "QVikhr 3 1.7B (Q4_K_M)", "Vikhrmodels/QVikhr-3-1.7B-Instruction-noreasoning-GGUF",
     "QVikhr-3-1.7B-Instruction-noreasoning-Q4_K_M.gguf", kLicense, "", 1100, false},
    {"qwen2.5-1.5b-instruct", "Qwen2.5 1.5B Instruct (Q4_K_M)", "bartowski/Qwen2.5-1.5B-Instruct-GGUF",
     "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", kLicense, "", 1100, false},
    {"qwen3-4b-instruct", "Qwen3 4B (Thinking, Q4_K_M)", "bartowski/Qwen_Qwen3-4B-GGUF", "Qwen_Qwen3-4B-Q4_K_M.gguf",
     kLicense, "", 2500, true},
}};

// Built from `kCatalog` at compile time, so index i names the same model in both arrays and a new
// row needs no second edit.
constexpr std::array<std::string_view, kCatalog.size()> kCatalogIds = [] {
    std::array<std::string_view, kCatalog.size()> ids{};
    for (std::size_t i = 0; i < kCatalog.size(); ++i) ids[i] = kCatalog[i].id;
    return ids;
}();

}  // namespace

std::span<const LocalLlmCatalogEntry> local_llm_catalog() { return kCatalog; }

std::span<const std::string_view> local_llm_catalog_ids() { return kCatalogIds; }

const LocalLlmCatalogEntry* local_llm_catalog_entry(std::string_view id) {
    const auto it = std::find_if(kCatalog.begin(), kCatalog.end(), [&](const auto& e) { return e.id == id; });
    return it == kCatalog.end() ? nullptr : &*it;
}

// The parent folder is ensured first, and its error is passed on unchanged. `create_directories`
// does not report an error for a folder that already exists, so repeated calls are harmless.
tl::expected<std::filesystem::path, std::string> local_llm_models_dir() {
    auto ggml = models::ensure_ggml_models_dir();
    if (!ggml) return tl::unexpected(ggml.error());
    const std::filesystem::path dir = *ggml / std::string(kLocalLlmSubdir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return tl::unexpected("failed to create local-LLM models dir: " + ec.message());
    return dir;
}

// The file itself need not exist. The name should be relative, because joining an absolute path
// would replace the folder.
tl::expected<std::filesystem::path, std::string> local_llm_file_path(std::string_view file_name) {
    auto dir = local_llm_models_dir();
    if (!dir) return dir;
    return *dir / std::string(file_name);
}

}  // namespace brimvale::engine::models
