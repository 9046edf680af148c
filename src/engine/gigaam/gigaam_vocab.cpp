/*
 * Reads vocabulary text into a list where a token's position is its id. Lines are first gathered
 * as id and token pairs, then sorted, so the highest id fixes the list's size before any token is
 * placed. The blank index is looked up in the finished list, and there is always at least one
 * entry for it to refer to.
 */
#include "engine/gigaam/gigaam_vocab.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace brimvale::engine::gigaam {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::gigaam";

std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// An unsigned 64-bit decimal number, an optional leading "+" accepted.
std::optional<std::uint64_t> parse_id(std::string_view s) {
    // from_chars does not take a plus sign itself, so one is removed here; "++5" still fails.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Overflow sets `ec`, and the end test rejects leftovers such as the "a" of "12a".
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

GigaamVocab parse_gigaam_vocab(std::string_view text) {
    std::vector<std::pair<std::uint64_t, std::string>> pairs;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view raw = text.substr(0, eol);
        // Moves past the line before any `continue`, so skipped lines cannot stall the loop. A
        // last line without a newline is still read.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const std::string_view line = trim(raw);
        if (line.empty()) continue;
        // Splitting at the last space lets a token contain spaces: "a b 12" gives token "a b" with
        // id 12.
        const std::size_t space = line.rfind(' ');
        const auto id = space == std::string_view::npos ? std::nullopt : parse_id(line.substr(space + 1));
        // An id past the cap would make the list as long as the id: a damaged
        // file must not be able to exhaust memory.
        if (!id || *id >= kMaxVocabId) {
            log::warn(kLogTarget, "load_vocab: skipping unparseable vocab.txt line: {}", line);
            continue;
        }
        pairs.emplace_back(*id, std::string(line.substr(0, space)));
    }
    // Stable, so lines that share an id keep their file order and the later one overwrites the
    // earlier below.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    GigaamVocab vocab;
    // Ids 0, 1 and 3 give four entries, with "<unk>" left at 2.
    const std::size_t size = pairs.empty() ? 1 : static_cast<std::size_t>(pairs.back().first) + 1;
    vocab.tokens.assign(size, std::string(kUnknownToken));
    for (auto& [id, token] : pairs) vocab.tokens[static_cast<std::size_t>(id)] = std::move(token);

    // If both spellings occur, the one with the lower id wins.
    const auto blank = std::find_if(vocab.tokens.begin(), vocab.tokens.end(),
                                    [](const std::string& t) { return t == "<blank>" || t == "<blk>"; });
    if (blank == vocab.tokens.end()) {
        log::warn(kLogTarget,
                  "GigaAM vocab has no <blank>/<blk> token — CTC decoding will treat index 0 ('{}') as blank, which can "
                  "corrupt output. Check the model's vocab.txt.",
                  vocab.tokens.front());
        vocab.blank_idx = 0;
    } else {
        vocab.blank_idx = static_cast<std::size_t>(blank - vocab.tokens.begin());
    }
    log::info(kLogTarget, "GigaAM vocab: {} tokens, blank_idx={}", vocab.tokens.size(), vocab.blank_idx);
    return vocab;
}

bool is_special_vocab_token(std::string_view token) {
    return token == "<blank>" || token == kUnknownToken || token == "<blk>" || token == "<pad>";
}

}  // namespace brimvale::engine::gigaam
