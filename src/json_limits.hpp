#pragma once
// The nesting limit for JSON that enters the program: IPC requests and page
// events, settings files, tokenizer files and service answers. nlohmann::json
// copies, compares and prints values recursively, so a deeply nested value
// overflows the stack wherever it travels next; the limit is checked on the
// text, before a value is built.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brimvale {

// Real settings, requests and answers nest a handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// "JSON nested deeper than 64 levels"
std::string json_too_deep_message();

// True when no array or object in `text` opens more than `max_depth` levels
// deep (brackets inside strings do not count). Linear, allocation-free; says
// nothing about whether the text is otherwise valid.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Json::parse(text, nullptr, false) with the limit: a discarded value for
// malformed or too deeply nested text. Never throws.
nlohmann::json parse_json_or_discarded(std::string_view text);

}  // namespace brimvale
