#pragma once
// Confinement of every path that reaches the back end from the interface.
// A path is accepted only when its canonical form lies inside an allowed
// root: the fixed roots (home, temporary folder, executable folder, working
// folder, data and configuration folders; computed once per process) followed
// by the model roots, which follow the current settings.
//
// The accepted path is answered in its canonical form, and callers must use
// that form: the path that was checked is the path that is opened, so a link
// or a "../" cannot be swapped in between.
// Log target `brimvale_lib::commands::validation`.

#include "errors/app_error.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace brimvale::file_access {

// Inside when the components of `path` begin with all components of `root`
// (a folder "data" does not contain its sibling "database"). Both canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Longest path and longest single name the file system takes (PATH_MAX,
// NAME_MAX), in bytes.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 255;

// Refuses a path text that no file can have or that would be shown or
// logged falsely: one holding a NUL byte (the system would read it cut at
// the NUL), a control character (0x01-0x1F, 0x7F: a line break in a file
// name forges log lines and dialog texts), a name longer than kMaxNameBytes
// or a whole longer than kMaxPathBytes. Errors (Command):
// "Invalid path: path contains a NUL byte";
// "Invalid path: path contains a control character";
// "Invalid path: a name in the path is longer than 255 bytes";
// "Invalid path: path is longer than 4096 bytes".
AppResult<void> check_path_text(std::string_view path);

// The canonical form of `path` (relative parts against the working folder,
// links resolved); for a path that does not exist yet, its canonical parent
// joined with its file name. Errors are the Command errors of
// validate_user_path that begin "Invalid path: ", check_path_text's first.
AppResult<std::filesystem::path> canonical_user_path(std::string_view path);

// Checks `path` against `roots` (already canonical), logging and refusing a
// path outside all of them. Answers the canonical path.
AppResult<std::filesystem::path> validate_user_path_within(std::string_view path,
                                                           const std::vector<std::filesystem::path>& roots);

// The fixed roots and the model roots of this process and its settings.
AppResult<std::filesystem::path> validate_user_path(std::string_view path);

// The fixed roots only: for files that are not models (text reads, settings
// import and export, history export), which a models folder must not widen.
AppResult<std::filesystem::path> validate_user_data_path(std::string_view path);

// Command error "Not a regular file: '<shown>'" when `path` exists and is a
// folder, a pipe, a socket or a device; checked with stat, so a pipe never
// blocks the caller. A missing path passes (the open reports it).
inline constexpr std::size_t kShownPathChars = 200;
AppResult<void> require_regular_file(const std::filesystem::path& path, std::string_view shown);

// The fixed roots, canonical where possible. The root
// of the file system is never among them: a process started from "/" (or a
// HOME of "/") must not accept every path.
const std::vector<std::filesystem::path>& static_allowed_roots();

// The engines' model folders ("ggml", "parakeet", "gigaam"), data_dir/models,
// shared_models_path when set, local_models_path when set and enabled.
std::vector<std::filesystem::path> model_roots();

// Drops empty roots, the file-system root and duplicates (keeping the first),
// canonicalising each root that can be.
std::vector<std::filesystem::path> normalise_roots(const std::vector<std::filesystem::path>& candidates);

}  // namespace brimvale::file_access
