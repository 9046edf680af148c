/*
 * Walks the raw segments once, in order, remembering the text and words of the last one kept. A
 * segment is trimmed, compared whole with that text, then relieved of an opening that repeats its
 * end; what remains goes to both the segment list and the joined text. Sentence deduplication runs
 * last, on the joined text alone, so the list may hold more words than `text`.
 */
#include "engine/whisper/segment_merge.hpp"

#include "engine/recognition_result/dedup.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace brimvale::engine::whisper {
namespace {

namespace ut = text;
constexpr auto kLogTarget = "brimvale_lib::engine::whisper::inference";


nlohmann::json seconds(std::int64_t hundredths) {
    const double s = static_cast<double>(hundredths) / 100.0;
    return std::isfinite(s) ? nlohmann::json(s) : nlohmann::json(nullptr);
}

}  // namespace

std::string trim_boundary_overlap(const std::vector<std::string>& previous, std::string_view next) {
    if (next.empty() || previous.empty()) return std::string(next);
    const auto words = ut::split_words_owned(next);
    std::size_t k = std::min(previous.size(), words.size());
    if (k < kMinOverlapWords) return std::string(next);
    k = std::min(k, kMaxOverlapWords);
    // After "we went to the store", the segment "To the store and back" fails at 5 and 4 words,
    // matches at 3 and comes back as "and back". The lower bound of 3 also keeps the unsigned
    // counter from wrapping.
    for (; k >= kMinOverlapWords; --k) {
        bool same = true;
        for (std::size_t i = 0; i < k && same; ++i) {
            same = ut::to_lower(previous[previous.size() - k + i]) == ut::to_lower(words[i]);
        }
        if (!same) continue;
        log::info(kLogTarget, "Boundary overlap: trimmed {} words from segment start", k);
        // When the overlap covers all of `next` the result is empty, which the merge below takes
        // as a duplicate.
        return ut::join_with_spaces(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(k), words.end()));
    }
    return std::string(next);
}

MergedSegments merge_whisper_segments(const std::vector<RawWhisperSegment>& raw) {
    MergedSegments out;
    std::optional<std::string> previous_text;
    std::vector<std::string> previous_words;
    std::string full;
    for (const auto& segment : raw) {
        std::string t(ut::trim(segment.text));
        // Catches repeats too short for the overlap rule, such as "Yes." twice. The comparison is
        // exact, case included.
        if (!t.empty() && previous_text && t == *previous_text) {
            ++out.dropped;
            continue;
        }
        const bool was_empty = t.empty();
        t = trim_boundary_overlap(previous_words, t);
        // Tells a segment used up by the trimming from one that was empty to begin with. A dropped
        // segment leaves the previous text alone, so a third repeat is still compared with the one
        // kept.
        if (!was_empty && t.empty()) {
            ++out.dropped;
            continue;
        }
        // An empty segment is kept too, and like any kept segment it becomes
        // the one the next is compared with.
        previous_text = t;
        previous_words = ut::split_words_owned(t);
        if (!t.empty()) {
            if (!full.empty()) full += ' ';
            full += t;
        }
        out.segments.push_back({{"text", t},
                                {"start", seconds(segment.t0)},
                                {"end", seconds(segment.t1)},
                                {"no_speech_prob", static_cast<double>(segment.no_speech_prob)}});
    }
    out.text = recognition_result::dedup_repeated_sentences(full);
    return out;
}

}  // namespace brimvale::engine::whisper
