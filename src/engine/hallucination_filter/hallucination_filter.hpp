#pragma once
// The hallucination filter with its phrase file: phrases that recognisers
// return although nobody spoke them ("Subtitles by ...") are listed one per
// line in a user-editable UTF-8 file and removed from every dictated text,
// together with runaway word and character repetitions.
//
// The file is read on first use and re-read at most once every 30 s when its
// modification time changed; a missing file is looked for again on every call
// and the text then passes unchanged. Lines are trimmed; empty lines and lines
// starting with "#" are ignored; phrases match ignoring letter case.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::hallucination_filter {

inline constexpr std::string_view kHallucinationFileName = "whisper-hallucinations-ru.txt";
// How often a filtering call may look at the file's modification time.
inline constexpr std::uint64_t kChangeCheckIntervalMs = 30'000;

// Answers the phrase file's path, or nothing when it cannot be found.
using FileLocator = std::function<std::optional<std::filesystem::path>()>;
// Milliseconds since the Unix epoch (0 for a time before 1970).
using EpochMillisClock = std::function<std::uint64_t()>;

std::uint64_t system_epoch_millis();

// Longest phrase `add` accepts, in characters.
inline constexpr std::size_t kMaxPhraseChars = 300;

// The shipped phrase list: "data/whisper-hallucinations-ru.txt" among the
// resource files, else "resources/data/whisper-hallucinations-ru.txt" under
// the current folder (a development tree). Nothing when neither exists.
std::optional<std::filesystem::path> find_shipped_hallucination_file();

// The phrase file in use: the user's copy in the data folder
// (data_dir/whisper-hallucinations-ru.txt), made from the shipped list the
// first time it is missing, so that added phrases never go into the
// program's own folder. The shipped file itself only when the copy cannot
// be made; nothing when there is no shipped list either. Never fails.
std::optional<std::filesystem::path> find_hallucination_file();

// One phrase list with its file. All members are safe to call from any thread;
// filtering of concurrent callers runs one after the other.
class HallucinationFilter {
public:
    explicit HallucinationFilter(FileLocator locate, EpochMillisClock now_ms = system_epoch_millis);

    // The filtered text. An empty text comes back at once; while no phrase
    // file is available the text comes back unchanged.
    std::string filter(std::string_view text);

    // Finds, reads and parses the file and replaces the phrase list. A failed
    // load changes nothing. Errors are of the Engine kind.
    tl::expected<void, AppError> load();

    // Appends `phrase` (trimmed) to the file and to the list. Answers
    // {"success": true, "count", "phrase"}, or {"success": false, "error":
    // "exists", ...} when the list already holds it in any letter case.
    // Engine errors besides the file's: "Empty phrase", "Phrase too long (<n>
    // characters, limit 300)", "Phrase must be a single line".
    tl::expected<nlohmann::json, AppError> add(std::string_view phrase);

    // A copy of the phrase list, in file order.
    std::vector<std::string> phrases() const;

    // The phrase file's path since the last successful load; nothing before.
    std::optional<std::filesystem::path> path() const;

private:
    struct Parsed;
    tl::expected<Parsed, AppError> read_file() const;

    FileLocator locate_;
    EpochMillisClock now_ms_;
    mutable std::mutex lock_;
    std::vector<std::string> phrases_;
    std::vector<std::string> phrases_lower_;
    std::optional<std::filesystem::path> path_;
    std::optional<std::filesystem::file_time_type> modified_;
    std::uint64_t last_check_ms_ = 0;
};

// The process-wide filter, created on first use with
// `find_hallucination_file` as its locator.
std::string filter_hallucinations(std::string_view text);
tl::expected<void, AppError> load_hallucination_file();
// The path the process-wide filter holds (see HallucinationFilter::path).
std::optional<std::filesystem::path> hallucination_file_path();
// Engine command `add_hallucination` {"phrase"}.
tl::expected<nlohmann::json, AppError> add_hallucination(std::string_view phrase);

}  // namespace brimvale::engine::hallucination_filter
