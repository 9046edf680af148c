/*
 * Builds stable text from repeated recognitions of a growing window: a word is committed once two
 * ticks in a row agree on it and on the words before it. apply_tick compares words by their
 * position from the window's start. trim_window moves that start, so it also resets the previous
 * words and the committed count.
 */
#include "engine/streaming/preview_transcript.hpp"

#include "engine/streaming/preview_rules.hpp"
#include "engine/transcription/word_prefix.hpp"
#include "text/unicode_text.hpp"

#include <algorithm>

namespace brimvale::engine::streaming {
namespace {

// Milliseconds of a word end in 10 ms units, from the start of the recording.
std::int64_t committed_time(std::int64_t ticks_10ms, std::uint64_t window_start_ms) {
    // An end of 120 in a window starting at 4000 ms becomes 1200 + 4000 = 5200; a negative end
    // counts as 0.
    return std::max<std::int64_t>(ticks_10ms, 0) * 10 + static_cast<std::int64_t>(window_start_ms);
}

}  // namespace

std::string PreviewTranscript::apply_tick(const std::vector<PreviewWord>& words) {
    std::vector<std::string> texts;
    texts.reserve(words.size());
    for (const auto& w : words) texts.push_back(w.text);

    const std::size_t agreed = transcription::common_word_prefix_len(previous_, texts);
    for (std::size_t i = committed_in_window_; i < agreed; ++i) {
        if (!committed_text_.empty()) committed_text_ += ' ';
        committed_text_ += words[i].text;
        committed_.push_back({words[i].text, committed_time(words[i].time, window_start_ms_)});
    }
    // Never lowered here, so a tick that agrees on less cannot make a later one commit the same
    // words again.
    committed_in_window_ = std::max(committed_in_window_, agreed);
    if (committed_.size() > kCommittedCap) {
        committed_.erase(committed_.begin(), committed_.end() - static_cast<std::ptrdiff_t>(kCommittedKeep));
        std::vector<std::string> kept;
        kept.reserve(committed_.size());
        for (const auto& w : committed_) kept.push_back(w.text);
        committed_text_ = text::join_with_spaces(kept);
    }
    previous_ = texts;
    const std::size_t from = std::min(texts.size(), committed_in_window_);
    return text::join_with_spaces({texts.begin() + static_cast<std::ptrdiff_t>(from), texts.end()});
}

std::optional<std::uint64_t> PreviewTranscript::trim_window(std::uint64_t window_ms) {
    if (window_ms <= kWindowTrimMs) return std::nullopt;
    if (committed_.size() >= 2) {
        const std::int64_t second_to_last = committed_[committed_.size() - 2].time;
        // With last ends of 9000 and 9400 the window restarts at 9000, so the last committed word
        // opens it and is counted as already committed.
        if (second_to_last > static_cast<std::int64_t>(window_start_ms_)) {
            window_start_ms_ = static_cast<std::uint64_t>(second_to_last);
            committed_in_window_ = 1;
            previous_.clear();
            return window_start_ms_;
        }
    }
    if (window_ms <= kWindowForceTrimMs) return std::nullopt;
    // window_ms is above 30000 here, so the subtraction cannot wrap: a start of 5000 with 31000
    // heard becomes 21000.
    window_start_ms_ += window_ms - kWindowKeepMs;
    committed_in_window_ = 0;
    previous_.clear();
    return window_start_ms_;
}

}  // namespace brimvale::engine::streaming
