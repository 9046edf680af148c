#pragma once
// The text a live preview has built: committed words (agreed on by two
// consecutive ticks, never changed again), the previous tick's words, and the
// window of the recording the next tick hears.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::streaming {

// A word as a tick answers it: its text (trimmed, never empty) and its end in
// units of 10 ms from the start of the window. Committed words hold their end
// in milliseconds from the start of the recording instead.
struct PreviewWord {
    std::string text;
    std::int64_t time = 0;

    bool operator==(const PreviewWord&) const = default;
};

class PreviewTranscript {
public:
    // Commits the words this tick agrees on with the previous one, keeps this
    // tick's words for the next comparison and answers the pending text (this
    // tick's words past the committed ones, joined by spaces).
    std::string apply_tick(const std::vector<PreviewWord>& words);

    // Moves the window of a tick that heard `window_ms` of audio: behind the
    // second-to-last committed word once the window is long, or to its last
    // part once it is very long. Answers the new window start when it moved.
    std::optional<std::uint64_t> trim_window(std::uint64_t window_ms);

    const std::string& committed_text() const { return committed_text_; }
    const std::vector<PreviewWord>& committed_words() const { return committed_; }
    const std::vector<std::string>& previous_words() const { return previous_; }
    std::uint64_t window_start_ms() const { return window_start_ms_; }
    std::size_t committed_in_window() const { return committed_in_window_; }

private:
    std::vector<PreviewWord> committed_;
    std::string committed_text_;
    std::vector<std::string> previous_;
    std::uint64_t window_start_ms_ = 0;
    std::size_t committed_in_window_ = 0;
};

}  // namespace brimvale::engine::streaming
