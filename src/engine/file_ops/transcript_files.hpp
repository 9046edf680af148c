#pragma once
// `save_transcription_files`: writes each transcript as a .txt file beside
// its media file, never over an existing file and never outside the folders
// the interface may write to.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace brimvale::engine::file_ops {

using Json = nlohmann::json;

// Where the transcript of `media` goes: media with the extension "txt"; when
// that exists, <folder>/<stem>.transcript.txt; when that exists too,
// <folder>/<stem>.transcript-<n>.txt for the first free n from 1 up to
// kMaxTranscriptNumber; nothing when all of those are taken. `exists`
// answers whether a name is taken.
inline constexpr std::uint64_t kMaxTranscriptNumber = 1000;
std::optional<std::filesystem::path> transcript_path_for(
    const std::filesystem::path& media, const std::function<bool(const std::filesystem::path&)>& exists);

// params {items: [{path, text}]}. An item whose media file is not an
// existing file adds "<media path>: no such audio file" to `errors`.
// Each output path must pass validate_user_path before it is written; a
// refusal or a failed write adds "<output path>: <text>" to `errors` and the
// others go on. Answers {"success", "written", "folder" (of the first file
// written, or null), "errors"}: "success" is true only when every item was
// written, so each item not written is named in `errors`.
// "Missing 'items' array"; "item missing 'path'" ends the command at the
// first item without a string path (earlier files stay written), and so do
// the refusals of file_access::check_path_text for a path no file can have.
// Command kind. A media file whose transcript names are all taken is
// reported as "<media path>: no free transcript name".
AppResult<Json> save_transcription_files(const Json& params);

}  // namespace brimvale::engine::file_ops
