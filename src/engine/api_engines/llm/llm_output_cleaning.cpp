/*
 * Reduces a raw LLM answer to the text meant for the user, or gives back the input when no
 * plausible answer is left. clean_llm_output runs the helpers in a fixed order, each on the
 * previous one's result: reasoning, control tokens, dictation markers, code fence. Checks for
 * blank text, leftover markup and excessive length then decide between the cleaned text and the
 * input. The helpers share no mutable state.
 */
#include "engine/api_engines/llm/llm_output_cleaning.hpp"

#include "engine/llm_modes/llm_prompts.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <array>
#include <optional>

namespace brimvale::engine::api_engines::llm {
namespace {

constexpr auto kLog = "brimvale_lib::engine::api_engines::llm::output_cleaning";

constexpr std::array<std::string_view, 3> kOpeningReasoningTags = {"<think>", "<thinking>", "<reasoning>"};
constexpr std::array<std::string_view, 3> kClosingReasoningTags = {"</think>", "</thinking>", "</reasoning>"};
// Written without the closing "|>", so a marker matches whatever follows the word.
constexpr std::array<std::string_view, 2> kChannelMarkers = {"<|channel", "<|message"};
constexpr std::string_view kControlOpen = "<|";
constexpr std::string_view kControlClose = "|>";
constexpr std::string_view kFence = "```";

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The answer after any reasoning: everything after the right-most closing
// tag; empty for channelled output or a reasoning block never closed.
std::string answer_body(std::string_view t) {
    // Tested before the closing tags, so text after such a tag is not used when a channel marker
    // is present. The empty result makes clean_llm_output return the input.
    for (const auto marker : kChannelMarkers) {
        if (contains(t, marker)) return {};
    }
    // Where the right-most closing tag ends, when there is one.
    std::optional<std::size_t> start, end;
    for (const auto tag : kClosingReasoningTags) {
        const auto at = t.rfind(tag);
        // Keeps the tag that starts furthest right across all spellings. In
        // "<think>a</think>b</reasoning>c" the tags start at 8 and 17; the second wins and "c" is
        // left.
        if (at == std::string_view::npos || (start && at <= *start)) continue;
        start = at;
        end = at + tag.size();
    }
    if (end) return trimmed(t.substr(*end));
    // Reached only when no closing tag was found. The caller has trimmed t, so leading blanks
    // cannot hide an opening tag; a "<think>" further in passes here and is left for has_residue.
    const std::string lower = text::to_lower_ascii(t);
    for (const auto tag : kOpeningReasoningTags) {
        if (lower.starts_with(tag)) return {};
    }
    return std::string(t);
}

// Drops every "<|…|>" span; an opening without a closing one stays, with
// everything after it.
std::string without_control_tokens(std::string_view body) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        const auto open = body.find(kControlOpen, from);
        if (open == std::string_view::npos) break;
        // Searching behind the whole opening keeps "<|>" from counting as a complete span, since
        // its bar would serve both ends. "a<|x|>b" becomes "ab".
        const auto close = body.find(kControlClose, open + kControlOpen.size());
        if (close == std::string_view::npos) break;
        out.append(body.substr(from, open - from));
        from = close + kControlClose.size();
    }
    out.append(body.substr(from));
    return out;
}

// Unwraps a text that begins with a fence (with its language tag line).
std::string without_code_fence(std::string text) {
    if (!text.starts_with(kFence)) return text;
    text.erase(0, kFence.size());
    // For "```json\nhi\n```" this drops "json" and the newline, the closing fence goes next, and
    // trimming leaves "hi". Without a newline nothing is dropped here, so "```hi```" also gives
    // "hi".
    if (const auto line_end = text.find('\n'); line_end != std::string::npos) text.erase(0, line_end + 1);
    if (text.ends_with(kFence)) text.resize(text.size() - kFence.size());
    return trimmed(text);
}

bool has_residue(std::string_view text) {
    // Catches the unclosed opening that without_control_tokens leaves in place.
    if (contains(text, kControlOpen)) return true;
    const std::string lower = text::to_lower_ascii(text);
    return contains(lower, "<think") || contains(lower, "</think");
}

std::string keep_input_without_answer(std::string_view input) {
    log::warn(kLog, "LLM output had no answer after stripping reasoning (<think>…) — keeping original");
    return std::string(input);
}

}  // namespace

std::string clean_llm_output(std::string_view answer, std::string_view input) {
    // Control bytes and bidirectional overrides go first, so no rule below
    // sees them and nothing after it gets them.
    const std::string printable = text::printable_text(answer);
    const std::string body = answer_body(text::trim(printable));
    std::string text = trimmed(llm_modes::remove_dictation_markers(without_control_tokens(body)));
    if (text.empty()) return keep_input_without_answer(input);

    text = without_code_fence(std::move(text));
    // A second blank check is needed because an answer of only fences, "```\n```", is not empty
    // until it has been unwrapped.
    if (text.empty()) return keep_input_without_answer(input);

    if (has_residue(text)) {
        log::warn(kLog, "LLM output still had control/reasoning residue after stripping — keeping original");
        return std::string(input);
    }
    const std::size_t answer_chars = text::char_count(text);
    const std::size_t input_chars = text::char_count(input);
    // The limit grows with the input, and the fixed allowance keeps short inputs from having too
    // tight a one; for an empty input it is the whole limit. An answer exactly at the limit is
    // kept.
    if (answer_chars > kAnswerGrowthFactor * input_chars + kAnswerGrowthAllowance) {
        log::warn(kLog,
                  "LLM output ({} chars) implausibly larger than input ({} chars) — discarding (likely "
                  "instruction-following), keeping original",
                  answer_chars, input_chars);
        return std::string(input);
    }
    log::info(kLog, "[LLM] post-process: {}c -> {}c", input_chars, answer_chars);
    return text;
}

}  // namespace brimvale::engine::api_engines::llm
