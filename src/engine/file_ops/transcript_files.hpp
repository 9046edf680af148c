#pragma once
// `save_transcription_files`: writes each transcript as a .txt file beside
// its media file, never over an existing file and never outside the folders
// the interface may write to.

#include "app_error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace brimvale::engine::file_ops {

using Json = nlohmann::json;

// Where the transcript of `media` goes: media with the extension "txt"; when
// that exists, <folder>/<stem>.transcript.txt; when that exists too,
// <folder>/<stem>.transcript-<n>.txt for the first free n from 1. `exists`
// answers whether a name is taken.
std::filesystem::path transcript_path_for(const std::filesystem::path& media,
                                          const std::function<bool(const std::filesystem::path&)>& exists);

// params {items: [{path, text}]}. Items whose media file is not an existing
// file are skipped. Each output path must pass validate_user_path before it
// is written; a refusal or a failed write adds "<output path>: <text>" to
// `errors` and the others go on. Answers {"success": true, "written", "folder"
// (of the first file written, or null), "errors"}.
// "Missing 'items' array"; "item missing 'path'" ends the command at the
// first item without a string path (earlier files stay written). Command kind.
AppResult<Json> save_transcription_files(const Json& params);

}  // namespace brimvale::engine::file_ops
