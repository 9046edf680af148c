/*
 * Puts a byte scan that counts open brackets in front of the nlohmann::json parser. Both parse
 * functions run the scan first and differ in how they fail: one answers a discarded value, the
 * other a message. Parser exceptions become messages through one translator, which turns a byte
 * offset into a line and column.
 */
#include "json_limits.hpp"

#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

namespace brimvale {

std::string json_too_deep_message() { return fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth); }

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so in "a\"[" the escaped
            // quote leaves the string open and the bracket uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                // A stray closer at depth 0 would wrap the unsigned count, so it is ignored here
                // and left for the parser to reject.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
    if (!json_depth_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

namespace {

// "line 2, column 5" of the 1-based byte position `byte` in `text`, counted
// as the JSON library counts them.
std::string position_in(std::string_view text, std::size_t byte) {
    // Byte 0 is not decremented, since it would wrap, and a position past the end is cut to the
    // text's length.
    const std::size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
    const std::string_view before = text.substr(0, end);
    const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? byte : byte - (last_newline + 1);
    return fmt::format("line {}, column {}", lines + 1, column);
}

// The id nlohmann gives a type error over text that is not UTF-8.
constexpr int kInvalidUtf8TypeError = 316;

}  // namespace

std::string json_fault_text(const nlohmann::json::exception& e, std::string_view text, std::string_view log_target) {
    log::warn(log_target, "JSON: {}", e.what());
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        if (text.empty()) return "not valid JSON";
        return fmt::format("not valid JSON ({})", position_in(text, parse->byte));
    }
    if (dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr) {
        return e.id == kInvalidUtf8TypeError ? "text that is not valid UTF-8" : "a value of the wrong type";
    }
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr) return "a value out of range";
    return "a malformed value";
}

tl::expected<nlohmann::json, std::string> parse_json_text(std::string_view text, std::string_view log_target) {
    if (!json_depth_within(text)) return tl::unexpected(json_too_deep_message());
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // Caught ahead of its base class because this text already begins with "not valid JSON",
        // which the next handler would add again. There 1e999 gives "not valid JSON (a value out
        // of range)".
        return tl::unexpected(json_fault_text(e, text, log_target));
    } catch (const nlohmann::json::exception& e) {
        // A number past what a double holds, found while parsing.
        return tl::unexpected("not valid JSON (" + json_fault_text(e, text, log_target) + ")");
    } catch (const std::bad_alloc&) {
        log::warn(log_target, "JSON: out of memory while parsing {} bytes", text.size());
        return tl::unexpected(std::string("too large to read"));
    }
}

}  // namespace brimvale
