/*
 * Looks for a block of sentences at the end of a text that repeats an earlier block of as many
 * sentences, and cuts it off. The text is split into sentences, then tails are tried from the
 * longest possible down to one sentence, each against the earlier positions. At each position an
 * exact comparison of normalised sentences comes first and a word-level similarity second. The
 * first accepted repeat ends the search, and a text without one comes back trimmed but otherwise
 * unchanged.
 */
#include "engine/recognition_result/dedup.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <algorithm>

namespace brimvale::engine::recognition_result {
namespace {

namespace ut = text;
constexpr auto kLogTarget = "brimvale_lib::engine::transcription::dedup";


// Case and the amount of white space stop mattering, but punctuation still counts: "Hi  There."
// equals "hi there." and differs from "hi there!".
std::string normalise(std::string_view sentence) { return ut::to_lower(ut::join_with_spaces(ut::split_words_owned(sentence))); }

// Longest common subsequence of two word lists, in two rows of counters.
std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (const auto& wa : a) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Cell j holds the longest common subsequence of the words of `a` so far and the first
            // j words of `b`. Equal words extend the diagonal value; otherwise the better
            // neighbour is carried on. For x y z against x z the last cell is 2.
            cur[j] = wa == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        }
        std::swap(prev, cur);
        std::fill(cur.begin(), cur.end(), 0);
    }
    // The swap has moved the last finished row into `prev`; with an empty `a` it still holds the
    // initial zeros.
    return prev[b.size()];
}

std::vector<std::string> words_of(const std::vector<std::string>& sentences, std::size_t from, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < from + count; ++i) {
        auto w = ut::split_words_owned(sentences[i]);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    const auto chars = ut::decode(text);
    std::size_t piece_start = 0;
    auto flush = [&](std::size_t end) {
        auto piece = ut::trim(text.substr(piece_start, end - piece_start));
        if (!piece.empty()) out.emplace_back(piece);
        piece_start = end;
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i].value;
        if (c != U'.' && c != U'!' && c != U'?') continue;
        const bool last = i + 1 == chars.size();
        // Only a mark followed by white space ends a sentence, so "3.14" stays whole and "Wait...
        // what?" splits after the third dot. The end is a byte offset just past the mark.
        if (last || ut::is_white_space(chars[i + 1].value)) flush(chars[i].offset + chars[i].length);
    }
    // Picks up closing text that has no end mark; after a final mark the piece is empty and
    // dropped.
    flush(text.size());
    return out;
}

std::string dedup_repeated_sentences(std::string_view input) {
    const std::string_view text = ut::trim(input);
    if (text.empty()) return {};
    const double total = static_cast<double>(text.size());
    const auto sentences = split_sentences(text);
    const std::size_t n = sentences.size();
    if (n < 2) return std::string(text);

    std::vector<std::string> normalised;
    normalised.reserve(n);
    for (const auto& s : sentences) normalised.push_back(normalise(s));

    // A tail and its earlier copy need 2 * len sentences, so n / 2 is the largest useful length:
    // five sentences try 2, then 1.
    for (std::size_t len = n / 2; len >= 1; --len) {
        const std::size_t tail_start = n - len;
        const std::vector<std::string> tail(sentences.begin() + static_cast<std::ptrdiff_t>(tail_start),
                                            sentences.end());
        // Keeps short, natural repeats: in "Yes. Yes." the tail is 4 bytes, below the minimum of
        // 20.
        if (std::string(ut::trim(ut::join_with_spaces(tail))).size() < kMinRepeatedTailBytes) continue;
        const auto tail_words = words_of(sentences, tail_start, len);
        const std::string candidate = ut::join_with_spaces(
            std::vector<std::string>(sentences.begin(), sentences.begin() + static_cast<std::ptrdiff_t>(tail_start)));
        // Two equal sentences of 24 bytes and a space make 49 bytes; keeping 24 is a share of
        // about 0.49, which passes 0.4.
        const bool keeps_enough = static_cast<double>(candidate.size()) / total >= kMinKeptShare;

        // The bound keeps the earlier block from overlapping the tail. The two need not be
        // adjacent.
        for (std::size_t i = 0; i + 2 * len <= n; ++i) {
            const char* kind = nullptr;
            if (std::equal(normalised.begin() + static_cast<std::ptrdiff_t>(i),
                           normalised.begin() + static_cast<std::ptrdiff_t>(i + len),
                           normalised.begin() + static_cast<std::ptrdiff_t>(tail_start)) &&
                keeps_enough) {
                kind = "exact";
            } else if (tail_words.size() >= kFuzzyMinWords) {
                const auto block_words = words_of(sentences, i, len);
                const std::size_t longest = std::max(tail_words.size(), block_words.size());
                if (longest > 0) {
                    // Dividing by the longer list makes extra words count against the match. With
                    // 8 words on both sides, 7 in common give 0.875 and pass, while 6 give 0.75
                    // and fail.
                    const double similarity =
                        static_cast<double>(lcs_length(tail_words, block_words)) / static_cast<double>(longest);
                    if (similarity >= kFuzzySimilarity && keeps_enough) kind = "fuzzy";
                }
            }
            if (kind) {
                log::info(kLogTarget, "Intra-segment dedup: removed {} duplicate sentence(s) ({}, {} chars removed)",
                          len, kind, text.size() - candidate.size());
                return candidate;
            }
        }
    }
    return std::string(text);
}

}  // namespace brimvale::engine::recognition_result
