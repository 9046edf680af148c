#pragma once
// The checks a repository id and a file name of the model hub pass before
// either becomes part of an address or of a path on disk.

#include <string_view>

namespace brimvale::engine::models {

inline constexpr std::size_t kMaxRepoIdPartChars = 96;
inline constexpr std::size_t kMaxModelFileNameChars = 200;

// Exactly two "/"-separated parts, each 1 to 96 letters, digits, "-", "."
// or "_", neither of them "." or "..".
bool is_valid_repo_id(std::string_view repo);

// A model file name a hub answer may name: between 1 and 200 characters,
// ending with `extension` (compared in lower case), with no "/", "\" or "..",
// so it can never leave the models folder.
bool is_safe_model_file_name(std::string_view name, std::string_view extension);

// One plain name component: not empty, not "." or "..", no "/", "\" or
// ":" (so no separator, drive or root), no NUL or other control character
// (the system would cut the name at a NUL) and at most 255 bytes.
bool is_bare_file_name(std::string_view name);

}  // namespace brimvale::engine::models
