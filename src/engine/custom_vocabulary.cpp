/*
 * Cuts a comma-separated list to a prefix that ends with a whole piece, as a view into the
 * caller's string and not a rebuilt list. A size test settles short settings, and longer ones are
 * scanned piece by piece. custom_words recognises a cut by the shorter length and then scans again
 * to get the word count for its warning.
 */
#include "engine/custom_vocabulary.hpp"

#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace brimvale::engine::custom_vocabulary {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::custom_vocabulary";

struct BoundedWords {
    std::string_view kept;
    std::size_t words = 0;
};

BoundedWords bound(std::string_view setting) {
    BoundedWords out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = setting.find(',', start);
        const auto end = comma == std::string_view::npos ? setting.size() : comma;
        if (!text::trim(setting.substr(start, end - start)).empty()) {
            // Tested before `kept` grows, so a word over either limit leaves it at the piece
            // before. `end` counts from the start of the setting, so separators and blanks use up
            // bytes too.
            if (out.words == kMaxCustomWords || end > kMaxCustomWordsBytes) return out;
            ++out.words;
        }
        out.kept = setting.substr(0, end);
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// Warns once for each value that is cut: the last one warned about is kept
// as its hash, so the same long setting read at every dictation warns once.
void warn_once(std::string_view setting, const BoundedWords& kept) {
    struct LastWarned {
        std::mutex lock;
        std::optional<std::size_t> hash;
    };
    static LastWarned last;
    const std::size_t hash = std::hash<std::string_view>{}(setting);
    {
        std::lock_guard hold(last.lock);
        if (last.hash == hash) return;
        last.hash = hash;
    }
    log::warn(kLogTarget, "Custom words: only the first {} words ({} of {} bytes) are used", kept.words,
              kept.kept.size(), setting.size());
}

}  // namespace

std::string_view bound_custom_words(std::string_view setting) {
    // With their commas, n words need at least 2n - 1 bytes, so 1999 bytes hold at most 1000 words
    // and need no scan.
    if (setting.size() <= kMaxCustomWordsBytes && setting.size() / 2 < kMaxCustomWords) return setting;
    return bound(setting).kept;
}

std::string custom_words(const SettingsSnapshot& settings) {
    const std::string setting = settings.get_str("custom_words", "");
    const std::string_view kept = bound_custom_words(setting);
    if (kept.size() != setting.size()) warn_once(setting, bound(setting));
    // Copied because `kept` points into the local `setting`.
    return std::string(kept);
}

}  // namespace brimvale::engine::custom_vocabulary
