#pragma once
// One model file fetched over HTTPS into its place, surviving interruptions:
// the bytes so far wait in a partial file beside the target (with the
// server's validator in a metadata file), a later start asks only for the
// rest, the sources are tried in order, and the finished file is moved into
// place by a rename, so the target never holds a half-written file.
// Blocking: runs on the blocking pool, never on the UI thread.
// Log targets `brimvale_lib::engine::models::download::single_file` (the
// source fall-back line: `brimvale_lib::engine::models::download`).

#include "errors/app_error.hpp"

#include <filesystem>
#include <string>

namespace brimvale::engine::models::download {

struct PartialPaths {
    std::filesystem::path partial;   // the target's last extension replaced by "bin.tmp"
    std::filesystem::path metadata;  // the partial file's "tmp" replaced by "meta"
};
PartialPaths partial_paths_for(const std::filesystem::path& target);

struct SingleFileRequest {
    std::string progress_event;   // "bv:download_progress" or the LLM one
    std::string completed_event;  // "bv:download_completed" or the LLM one
    std::string model_id;
    std::string url;  // the hub address
    std::filesystem::path target;
    bool allow_insecure_tls = false;  // `disable_ssl_model_download`
};

// On success the completion and closing progress events have gone out and
// the target holds the file. Failures: the Engine texts of each step,
// DownloadCancelled, InsufficientDiskSpace, "Already downloading model: <id>"
// and "Failed to build HTTP client: <error>".
AppResult<void> download_single_file(const SingleFileRequest& request);

// A catalogue Whisper download: the file, then its SHA-256 against
// `expected_sha256` (empty: no check), reported through `bv:download_error`
// on a failure ("kind": "integrity_mismatch" for a digest that differs).
void single_file_download_task(const std::string& model_id, const std::string& url,
                               const std::filesystem::path& target, const std::string& expected_sha256,
                               bool allow_insecure_tls);

}  // namespace brimvale::engine::models::download
