/*
 * Gathers decoder tokens into words and, in sentence mode, words into sentences, carrying the
 * start and end times along. group_tokens_into_words decides for each token whether it continues
 * the current word and lets a WordBuilder collect the words; group_timed_items then cuts the word
 * list after sentence marks. The join functions build the text from the items.
 */
#include "engine/parakeet/timed_items.hpp"

#include "text/unicode_text.hpp"

#include <string_view>

namespace brimvale::engine::parakeet {
namespace {

constexpr std::string_view kWordBoundary = "\u2581";

bool is_ascii_punctuation(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool blank_text(std::string_view t) {
    for (const auto& ch : text::decode(t)) {
        if (!text::is_white_space(ch.value)) return false;
    }
    return true;
}

std::string_view strip_leading(std::string_view t) {
    while (t.starts_with(kWordBoundary)) t.remove_prefix(kWordBoundary.size());
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    return t;
}

// Such a piece belongs to the word before it even after a space: "don" and " 't" give "don't".
bool glues(std::string_view stripped) { return stripped.starts_with('\'') || stripped.starts_with('-'); }

bool has_non_punctuation(std::string_view t) {
    // Works on bytes, so every byte of a non-ASCII character counts as non-punctuation.
    for (unsigned char c : t) {
        if (!is_ascii_punctuation(c)) return true;
    }
    return false;
}

class WordBuilder {
public:
    void close(float end) {
        if (text_.empty()) return;
        std::string lower = text::to_lower(text_);
        // A word equal to the last kept one, ignoring case, is dropped: "the The cat" becomes "the
        // cat". The kept word's end time is not extended.
        if (lower != last_kept_) {
            words_.push_back({text_, start_, end});
            last_kept_ = std::move(lower);
        }
        text_.clear();
    }
    void append(std::string_view piece, float start) {
        // The text is empty here when a blank token has just closed the word, so the continuing
        // piece sets the start.
        if (text_.empty()) start_ = start;
        text_ += piece;
    }
    void start_new(std::string_view piece, float start) {
        text_ = piece;
        start_ = start;
    }
    std::vector<TimedItem> take() { return std::move(words_); }

private:
    std::string text_;
    float start_ = 0.0f;
    std::string last_kept_;
    std::vector<TimedItem> words_;
};

}  // namespace

std::vector<TimedItem> group_tokens_into_words(const std::vector<TimedItem>& tokens) {
    WordBuilder word;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view t = tokens[i].text;
        const float previous_end = i > 0 ? tokens[i - 1].end : tokens[i].start;
        if (blank_text(t)) {
            word.close(previous_end);
            continue;
        }
        const std::string_view stripped = strip_leading(t);
        bool continues = false;
        if (i > 0) {
            // A token with a leading boundary starts a new word unless it glues. One without
            // continues the word unless it is pure ASCII punctuation: "hel", "lo", "," give
            // "hello" and ",".
            continues = t.starts_with(kWordBoundary) || t.starts_with(' ') ? glues(stripped)
                                                                            : has_non_punctuation(t) || glues(stripped);
        }
        if (continues) {
            word.append(stripped, tokens[i].start);
        } else {
            word.close(previous_end);
            word.start_new(stripped, tokens[i].start);
        }
    }
    if (!tokens.empty()) word.close(tokens.back().end);
    return word.take();
}

std::vector<TimedItem> group_timed_items(const std::vector<TimedItem>& tokens, TimestampMode mode) {
    std::vector<TimedItem> words = group_tokens_into_words(tokens);
    if (mode != kSentenceTimestamps) return words;
    std::vector<TimedItem> sentences;
    std::vector<TimedItem> current;
    // Called only with words in `current`, which front() relies on.
    auto close = [&](float end) {
        std::string text = join_word_texts(current);
        if (!text.empty()) sentences.push_back({std::move(text), current.front().start, end});
        current.clear();
    };
    for (TimedItem& word : words) {
        const bool ends = word.text.find_first_of(".?!") != std::string::npos;
        const float end = word.end;
        current.push_back(std::move(word));
        if (ends) close(end);
    }
    // Words after the last sentence mark still form a sentence.
    if (!current.empty()) close(current.back().end);
    return sentences;
}

std::string join_word_texts(const std::vector<TimedItem>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& t = words[i].text;
        // A lone mark gets no space before it: "Yes", ",", "sir" become "Yes, sir".
        const bool tight = t.size() == 1 && std::string_view("!),.:;?").find(t[0]) != std::string_view::npos;
        if (i > 0 && !tight) out += ' ';
        out += t;
    }
    return out;
}

std::string join_plain(const std::vector<TimedItem>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i].text;
    }
    return out;
}

}  // namespace brimvale::engine::parakeet
