#pragma once
// The nesting limit for JSON that enters the program: IPC requests and page
// events, settings files, tokenizer files and service answers. nlohmann::json
// copies, compares and prints values recursively, so a deeply nested value
// overflows the stack wherever it travels next; the limit is checked on the
// text, before a value is built.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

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

// What a JSON library exception means, in the program's words, for a user to
// read: "not valid JSON (line 2, column 5)" for text that does not parse (the
// position from `text`, the text that was parsed, when given), "text that is
// not valid UTF-8", "a value of the wrong type", "a value out of range". The
// library's own text (its "[json.exception..." message) is logged as a
// warning under `log_target` and never returned.
std::string json_fault_text(const nlohmann::json::exception& e, std::string_view text, std::string_view log_target);

// Json::parse with the nesting limit. The failure is json_fault_text's
// words, or json_too_deep_message(). Never throws.
tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view text, std::string_view log_target);

}  // namespace brimvale
