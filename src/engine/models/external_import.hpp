#pragma once
// Bringing a model found outside the program into its own models folder:
// `import_external_model` copies one Whisper GGML file under its catalogue
// name and checks its SHA-256; `link_external_model` places the files of any
// model as hard links where the file system allows it, as copies otherwise.
// Log targets `brimvale_lib::engine::models` (import) and
// `brimvale_lib::engine::models::scan` (link).

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace brimvale::engine::models {

using Json = nlohmann::json;

// The piece size of the streamed copy, the last fallback of link_or_copy, so
// a model of several gigabytes is never held in memory at once.
inline constexpr std::size_t kStreamCopyChunkBytes = 1 << 20;

enum class Placement { Linked, Copied };

// Places `source` at `destination`: a symbolic link source is resolved to its
// target first, then a hard link is tried, then a file copy, then a streamed
// copy. The error names all three failures and the resolved source.
tl::expected<Placement, std::string> link_or_copy(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

// {"model_id", "source_path"} → {"status": "imported", "model_id", "path",
// "size_bytes"} or {"status": "already_exists", "path"}. Blocking.
AppResult<Json> import_external_model(const Json& params);

// {"engine", "files": [{"local_name", "source_path"}], "dir_name"?} →
// {"status": "ok", "linked", "copied", "skipped", "target"}. Blocking.
AppResult<Json> link_external_model(const Json& params);

}  // namespace brimvale::engine::models
