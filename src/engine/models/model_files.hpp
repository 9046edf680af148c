#pragma once
// The models folders on disk and the checks that decide whether a model file
// or folder is complete enough to load: one folder per engine ("ggml" holds
// one GGML file per model, "parakeet" and "gigaam" one folder per model), the
// listing of the GGML files present, and the small file-system routines the
// scans for other tools' models share. Nothing here changes the disk except
// ensure_dir. Paths in messages are written with path::string().
// Log target `brimvale_lib::engine::models`.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brimvale::engine::models {

// Smaller files are damaged or incomplete downloads.
inline constexpr std::uint64_t kMinWhisperModelBytes = 10'000'000;
inline constexpr std::uint64_t kMinOnnxModelBytes = 1'000'000;

// "whisper-cpp" -> "ggml", "larkspeech" -> "parakeet", "gigaam" -> "gigaam";
// nothing for any other id (the service id "parakeet" included).
std::optional<std::string> models_subdir_for_engine(std::string_view engine_id);

// Creates `dir` and its missing parents; the message on failure reads
// "Failed to create <label>: <error>".
tl::expected<std::filesystem::path, std::string> ensure_dir(const std::filesystem::path& dir, std::string_view label);
// ensure_dir of the Whisper models folder, labelled "models directory".
tl::expected<std::filesystem::path, std::string> ensure_ggml_models_dir();

struct GgmlFileEntry {
    std::string stem;  // file name without its extension
    std::string path;  // full path
};

// The ".bin" files (extension exactly "bin") of the Whisper models folder, in
// listing order; empty when the folder is missing or unreadable.
std::vector<GgmlFileEntry> list_ggml_model_files();
std::vector<GgmlFileEntry> list_ggml_model_files(const std::filesystem::path& folder);

// The model id of a GGML file stem: the stem without a leading "ggml-".
std::string model_id_from_ggml_file(std::string_view stem);

// ModelLoad "Model file not found: <path>" (code not_found), "Model file is
// not a regular file: <path>" for a pipe, a folder or a device (a link to
// one included), "Cannot read model file: <error>" or "Model file too small
// (<n> bytes), may be corrupted or incomplete" (code storage).
AppResult<void> check_whisper_model_file(const std::filesystem::path& path);
// A message: "Model file is not a regular file: <path>", "Cannot read model
// file: <error>" or "Model file too small (<n> bytes), may be corrupted or
// incomplete: <path>".
tl::expected<void, std::string> check_onnx_model_file(const std::filesystem::path& path);
// The folder holds an encoder (or CTC model) of at least the ONNX floor and a
// vocabulary (vocab.txt or tokenizer.json). Only the first existing model
// candidate is size-checked.
AppResult<void> check_parakeet_model_dir(const std::filesystem::path& dir);
// The folder holds model.onnx, model.int8.onnx or model.fp16.onnx (the first
// existing one size-checked) and vocab.txt.
AppResult<void> check_gigaam_model_dir(const std::filesystem::path& dir);

// Bytes copied, or Engine "Failed to copy model file: <error>".
AppResult<std::uint64_t> map_copy_result(const tl::expected<std::uint64_t, std::error_code>& copied);

// Records a Whisper file found in another tool's folder: when `ids` lacks
// `model_id` and `candidate` is a regular file of at least the Whisper floor,
// logs it, appends {"model_id", "path", "size_bytes"} to `found` and adds the
// id. `note` is "" or " (alt name)".
void accept_external_ggml_candidate(const std::filesystem::path& candidate, const std::string& model_id,
                                    std::string_view note, std::set<std::string>& ids,
                                    std::vector<nlohmann::json>& found);

// Regular files directly in `folder`; 0 when it is no readable directory.
std::uint64_t count_files_in_folder(const std::filesystem::path& folder);
// The first directory among `entries`, in their order.
std::optional<std::filesystem::path> first_subfolder(const std::vector<std::filesystem::path>& entries);
// The first non-empty candidate whose metadata can be read.
std::optional<std::filesystem::path> first_existing_path(const std::vector<std::string>& candidates);
// True when the entry's metadata can be read (file, folder or link target).
bool path_exists(const std::filesystem::path& path);

// The GGML file of a Whisper model id in `models_dir`: "ggml-<id>.bin",
// "<id>.bin", "ggml-model-whisper-<id>.bin", else a ".bin" whose stem without
// "ggml-" and "model-whisper-" is the id. Nothing when none exists. Logs
// what it found under `brimvale_lib::engine::whisper::model_loader`, the
// target of the Whisper loader it serves.
std::optional<std::filesystem::path> resolve_whisper_model_path(const std::string& model_id,
                                                                const std::filesystem::path& models_dir);

}  // namespace brimvale::engine::models
