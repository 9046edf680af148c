#pragma once
// GGUF models from the model hub: a repository search, the model files of
// one repository with their quantisation and size (also used for the
// Whisper GGML files of a repository), and the download of one GGUF file
// into the local LLM's folder. Each listing is one request with a client of
// its own; nothing is retried or stored.

#include "errors/app_error.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::engine::api_engines::llm {

inline constexpr std::uint64_t kDefaultGgufSearchLimit = 20;
inline constexpr std::uint64_t kMaxGgufSearchLimit = 50;
inline constexpr std::size_t kMinGgufQueryBytes = 2;
// The licence of a repository without a "license:" tag.
inline constexpr std::string_view kNoLicense = "\u2014";

// Whether a repository path is a part of a split model ("-00001-of-00002").
bool is_split_model_part(std::string_view path);

// The quantisation label of a ".gguf" file ("Q4_K_M", "F16", or the stem
// when no piece of the name is one), or the model name of a ".bin" file
// (its stem without "ggml-").
std::string gguf_quant_label(std::string_view path);
std::string bin_model_label(std::string_view path);

// params {query, limit, sort} → {"models": [...]}, or {"models": [], "error":
// "API returned <status>"} for a failing hub.
AppResult<nlohmann::json> search_hf_gguf(const nlohmann::json& params);

// params {repo, ext} → {"files": [...]} smallest first, or {"files": [],
// "error": "API returned <status>"}; Command "Invalid repo id".
AppResult<nlohmann::json> list_hf_files(const nlohmann::json& params);

// params {repo, file} → {"status": "already_downloaded" | "downloading",
// "model_id": file, "path"}; Command "Invalid repo id", "Invalid GGUF
// filename", or the folder's Engine error. The download reports through the
// local LLM download events.
AppResult<nlohmann::json> download_hf_gguf(const nlohmann::json& params);

// Adds to `handlers` the three commands (the listings on the blocking pool).
void register_hub_gguf_commands(router::EngineHandlers& handlers);

}  // namespace brimvale::engine::api_engines::llm
