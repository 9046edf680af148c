#pragma once
// The on-disk form of settings.json and of every settings file the program
// writes: pretty-printed with two spaces per level, ": " between key and
// value, object keys in byte-wise ascending order at every level, non-ASCII
// characters as UTF-8, no trailing newline.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace brimvale::settings_json {

using Json = nlohmann::json;

// The serialised text, or why it cannot be written in the program's words
// (json_fault_text: a string that is not valid UTF-8).
tl::expected<std::string, std::string> serialize(const Json& value);

// Set on a record of `voice_commands_list` in which some object repeats a key:
// the parsed value keeps one of the values, the mark keeps the record
// malformed (the voice commands skip it) through every later write.
inline constexpr std::string_view kRepeatedKeyMarker = "_malformed_repeated_key";

// Parses one JSON value; the error says why in the program's words
// (json_fault_text, with the position), the parser's own message goes to
// the log. In a top-level
// object, each element of `voice_commands_list` that repeats a key anywhere
// inside it gets kRepeatedKeyMarker set to true.
tl::expected<Json, std::string> parse(std::string_view text);

// A JSON string literal of `text`: double quotes, backslash escapes.
std::string quoted(std::string_view text);

}  // namespace brimvale::settings_json
