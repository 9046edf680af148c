#pragma once
// Any Whisper model in GGML format fetched from a model-hub repository by
// repository id and file name (`download_ggml_hf`), with the single-file
// download, then checked to really be a GGML file: one that is not is
// deleted and reported with the error kind "bad_format".
// Log target `brimvale_lib::engine::models`.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace brimvale::engine::models::download {

// The first four bytes of a GGML file, read as a little-endian u32 ("lmgg").
inline constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
inline constexpr std::size_t kGgmlMagicBytes = 4;

// `check_whisper_model_file`, then the GGML header. ModelLoad "Cannot open
// model file: <error>", "Cannot read model header: <error>" or "Not a whisper
// GGML model (bad magic header)".
AppResult<void> check_ggml_model_file(const std::filesystem::path& path);

// params {repo, file}: {"status": "already_downloaded", "model_id", "path"}
// or {"status": "downloading", "model_id"}. Command "Invalid repo id",
// "Invalid model filename"; Engine with the models folder's creation error.
// `spawn` starts the background download.
AppResult<nlohmann::json> download_ggml_hf(const nlohmann::json& params,
                                           const std::function<void(std::function<void()>)>& spawn);

// The background part: the download, then the format check; reports only
// through events.
void run_ggml_download(const std::string& model_id, const std::string& url, const std::filesystem::path& target,
                       bool allow_insecure_tls);

}  // namespace brimvale::engine::models::download
