#pragma once
// A model made of several files (the Parakeet and GigaAM folders) fetched
// into a temporary folder beside the model folder, one file after another,
// each resumed from its partial copy when the server's validator still
// matches, with one progress stream for the whole model; the finished folder
// then takes the model folder's place. Blocking: runs on the blocking pool.
// Log targets `brimvale_lib::engine::models::download::multi_file` (the pass
// fall-back line: `brimvale_lib::engine::models::download`) and
// `brimvale_lib::engine::models` (the completion task).

#include "errors/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::engine::models::download {

// One file of the model: its hub address and its name in the model folder.
struct ModelFileSource {
    std::string url;
    std::string local_name;
    bool operator==(const ModelFileSource&) const = default;
};

struct MultiFileRequest {
    std::string model_id;
    std::vector<ModelFileSource> files;  // catalogue order
    std::uint64_t size_hint = 0;         // the catalogue's total
    std::filesystem::path target_dir;    // the model folder
    bool allow_insecure_tls = false;     // `disable_ssl_model_download`
};

// The passes tried in order: each the whole file list from one host, chosen
// by the first file's sources; never empty.
std::vector<std::vector<ModelFileSource>> download_passes(const std::vector<ModelFileSource>& files);
// The sibling "<model folder>.tmp"; empty when the folder has no last
// component.
std::filesystem::path multi_file_temp_dir(const std::filesystem::path& target_dir);

// `temp_dir` takes `target`'s place: an old `target` is moved aside first
// and deleted only once the new folder is in place, or put back when the
// rename fails (Engine "Failed to rename model directory: <error>").
AppResult<void> replace_model_folder(const std::filesystem::path& temp_dir, const std::filesystem::path& target);

// On success the completion and closing progress events have gone out and
// the model folder holds every file (plus the files of the old folder that
// the list does not name, so a sibling model sharing the folder keeps its
// own). Failures: the Engine texts of each step, DownloadCancelled,
// InsufficientDiskSpace, "Already downloading model: <id>" and "Failed to
// build HTTP client: <error>".
AppResult<void> download_multi_file(const MultiFileRequest& request);

// The download, then each file checked against its expected SHA-256; a
// failure goes out as `bv:download_error` ("kind": "integrity_mismatch" for
// a digest that differs, after which the model's files are removed: the whole
// folder, or only the files no sibling lists when `sibling_files`, the files
// of another catalogue model sharing the folder, shows that model installed).
void multi_file_download_task(const MultiFileRequest& request, const std::string& display_name,
                              const std::vector<std::string>& sibling_files);

}  // namespace brimvale::engine::models::download
