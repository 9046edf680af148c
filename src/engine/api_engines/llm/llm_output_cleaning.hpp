#pragma once
// What an LLM answered, turned into the text that replaces a dictation:
// only printable characters, line feeds and tabs are kept; reasoning blocks, chat-template control tokens, echoed data markers and a
// surrounding code fence are taken off; an answer that is empty afterwards,
// still holds such residue, or is implausibly longer than the input (the
// model answered the dictation instead of editing it) gives the input back.
// Warnings name the rule and counts only, never the texts.
// Log target `brimvale_lib::engine::api_engines::llm::output_cleaning`.

#include <cstddef>
#include <string>
#include <string_view>

namespace brimvale::engine::api_engines::llm {

// An answer longer than kAnswerGrowthFactor × input + kAnswerGrowthAllowance
// characters is discarded.
inline constexpr std::size_t kAnswerGrowthFactor = 4;
inline constexpr std::size_t kAnswerGrowthAllowance = 300;

// The cleaned `answer`, or `input` (the text that was sent, already trimmed)
// when the answer is unusable. Never fails.
std::string clean_llm_output(std::string_view answer, std::string_view input);

}  // namespace brimvale::engine::api_engines::llm
