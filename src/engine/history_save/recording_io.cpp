/*
 * Keeps a dictation's audio as a time-stamped WAV file and deletes such files once they are older
 * than the retention limit. Saving runs as a background task that turns failures into an empty
 * path, so whoever waits on the shared future learns only whether there is a file. Deleting first
 * reads the file names of the history's audio, split by star, and then walks the folder, comparing
 * each file with both sets, with the naming pattern and with its age. The name builder and the
 * pattern check must agree, since a file without a history entry is recognised by its name alone.
 */
#include "engine/history_save/recording_io.hpp"

#include "runtime/async_runtime.hpp"
#include "data/data_paths.hpp"
#include "engine/wav/wav_pcm16.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_retention.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>

namespace brimvale::engine::history_save {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "brimvale_lib::engine::audio::recording_io";
// The column order matters: history_audio_names reads the path as column 0 and the star as column
// 1.
constexpr auto kHistoryAudioPaths = "SELECT audio_path, is_starred FROM transcriptions WHERE audio_path IS NOT NULL";

using WriteResult = tl::expected<fs::path, std::string>;

// The last component of a stored path, whichever separator wrote it (a
// history carried over from another system may hold backslashes).
std::string file_name_of(std::string_view stored) {
    // Both separators count, so "C:\rec\a.wav" and "/rec/a.wav" both give "a.wav"; a text without
    // either is returned whole.
    const auto cut = stored.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? stored : stored.substr(cut + 1));
}

// The file names of the history's audio, ASCII letters lower-cased: those of
// starred entries, which stay, and those of the others.
struct HistoryAudioNames {
    std::set<std::string> starred;
    std::set<std::string> unstarred;
};

// Any failure gives an error instead of the names read so far: a partial set could lack a starred
// name, and remove_old_recordings would then delete that entry's file.
tl::expected<HistoryAudioNames, std::string> history_audio_names(history::HistoryDb& history) {
    return history::with_history_db(history, [](history::Connection& db)
                                                  -> tl::expected<HistoryAudioNames, std::string> {
        auto query = db.prepare(kHistoryAudioPaths);
        if (!query) return tl::unexpected("Failed to prepare starred_audio_paths query: " + query.error());
        HistoryAudioNames names;
        for (;;) {
            auto row = query->step();
            if (!row) return tl::unexpected("Failed to query starred audio paths: " + row.error());
            if (!*row) break;
            auto& into = query->column_int64(1) != 0 ? names.starred : names.unstarred;
            into.insert(text::to_lower_ascii(file_name_of(query->column_text(0))));
        }
        return names;
    });
}

// An empty text is refused, because all_of alone would accept it.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` has the form save_recording gives its files:
// "recording_" 8 digits "_" 6 digits, optionally "." and 3 digits, ".wav".
bool has_recording_name(std::string_view name) {
    constexpr std::string_view prefix = "recording_", suffix = ".wav";
    // The prefix and the suffix cannot overlap, so a name that passes both tests is long enough
    // for both removals.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    // 15 is 8 digits, "_" and 6 digits; 19 adds "." and 3 digits. The length must be settled
    // before name[8] and name[15] are read.
    if (name.size() != 15 && name.size() != 19) return false;
    if (!all_digits(name.substr(0, 8)) || name[8] != '_' || !all_digits(name.substr(9, 6))) return false;
    return name.size() == 15 || (name[15] == '.' && all_digits(name.substr(16)));
}

WriteResult write_recording(const audio::PreparedAudio& audio, const fs::path& dir,
                           std::chrono::system_clock::time_point when) {
    platform::FileSystem& files = platform::file_system();
    if (auto made = files.create_directories(dir); !made) {
        return tl::unexpected("Failed to create recordings dir: " + made.error().message());
    }
    const fs::path path = dir / recording_file_name(when);
    // Encoding comes before the file is opened, so audio that cannot be encoded leaves an existing
    // file of that name untouched.
    auto wav = wav::encode_wav_pcm16(audio);
    if (!wav) return tl::unexpected("Failed to encode WAV: " + wav.error().message());
    auto file = files.open_for_write(path);
    if (!file) return tl::unexpected("Failed to write file: " + file.error().message());
    if (auto written = (*file)->write(*wav); !written) {
        return tl::unexpected("Failed to write file: " + written.error().message());
    }
    // A write error may surface only at closing, so the path is handed out only after the close
    // has succeeded.
    if (auto closed = (*file)->close(); !closed) {
        return tl::unexpected("Failed to write file: " + closed.error().message());
    }
    log::info(kLog, "Recording saved: {} ({} bytes)", path.string(), wav->size());
    return path;
}

}  // namespace

std::string recording_file_name(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Floor division, so that a time before 1970 keeps its milliseconds positive.
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    // With ms = -1, secs is (-1 - 999) / 1000 = -1 and millis is -1 + 1000 = 999; plain division
    // would give second 0 and -1 milliseconds.
    const auto millis = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return fmt::format("recording_{}.{:03}.wav", stamp, millis);
}

std::optional<fs::path> save_recording(const audio::PreparedAudio& audio, const fs::path& dir,
                                       std::chrono::system_clock::time_point when) {
    auto saved = write_recording(audio, dir, when);
    if (!saved) {
        log::warn(kLog, "Failed to save recording: {}", saved.error());
        return std::nullopt;
    }
    return std::move(*saved);
}

history_save::PendingSave start_saving_recording(audio::SharedAudio audio) {
    // A promise can only be moved; holding it through a shared pointer keeps the task's lambda
    // copyable.
    auto done = std::make_shared<std::promise<std::optional<fs::path>>>();
    history_save::PendingSave pending = done->get_future().share();
    runtime::spawn_blocking([audio = std::move(audio), done] {
        std::optional<fs::path> path;
        try {
            path = save_recording(*audio, data_paths::recordings_dir());
        } catch (const std::exception& e) {
            log::warn(kLog, "Failed to save recording: {}", e.what());
        }
        // Set outside the try block, so a caught exception still answers with an empty path
        // instead of leaving the waiters with a broken promise.
        done->set_value(std::move(path));
    });
    return pending;
}

tl::expected<std::uint64_t, std::string> remove_old_recordings(history::HistoryDb& history, const fs::path& dir,
                                                               std::uint64_t retention_days, fs::file_time_type now) {
    if (retention_days == 0) return 0;
    // A limit beyond what the clock can count keeps everything, as it should.
    const std::uint64_t days = std::min<std::uint64_t>(
        retention_days, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kSecondsPerDay);
    // Capping the days first keeps this product within 64 signed bits. One day gives 86400
    // seconds.
    const auto limit = std::chrono::seconds(static_cast<std::int64_t>(days * kSecondsPerDay));
    std::error_code ec;
    // A missing folder ends the pass before the database is asked, so it counts as nothing deleted
    // even when the history cannot be read.
    if (!fs::exists(fs::status(dir, ec))) return 0;
    auto names = history_audio_names(history);
    if (!names) return tl::unexpected(names.error());

    std::uint64_t removed = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Separate from `ec`, which ends the loop: trouble with one file skips that file only.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        // Only the program's own files go: its name pattern, or the audio of
        // an entry of its history. Anything else a user keeps there stays.
        const std::string name = it->path().filename().string();
        const std::string lowered = text::to_lower_ascii(name);
        // The star is tested first, so a name shared by a starred and an unstarred entry stays.
        if (names->starred.contains(lowered)) continue;
        if (!has_recording_name(name) && !names->unstarred.contains(lowered)) continue;
        const auto written = it->last_write_time(entry_ec);
        // Without a readable write time there is no age to judge, and a time ahead of `now` would
        // give a negative one; both files are kept.
        if (entry_ec || written > now) continue;
        // Whole seconds, truncated: a file exactly at the limit is kept.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - written) <= limit) continue;
        std::error_code removed_ec;
        // Counts real deletions only; a file that could not be removed is met again by the next
        // pass.
        if (fs::remove(it->path(), removed_ec)) ++removed;
    }
    return removed;
}

void cleanup_old_recordings(history::HistoryDb& history) {
    const std::uint64_t days = settings_cache::get_u64("recording_retention_days", kDefaultRecordingRetentionDays);
    // Ages are measured against the current time, so a clock running ahead would make fresh
    // recordings look expired. With a retention of 0 the clock check is skipped, as nothing will
    // be deleted.
    if (days != 0 && history::retention_clock_doubted(history)) {
        log::info(kLog, "Recording cleanup waits for a plausible clock");
        return;
    }
    auto removed = remove_old_recordings(history, data_paths::recordings_dir(), days, fs::file_time_type::clock::now());
    if (!removed) {
        log::warn(kLog, "Recording cleanup skipped: {}", removed.error());
        return;
    }
    if (*removed > 0) log::info(kLog, "Recording cleanup: {} old files removed", *removed);
}

}  // namespace brimvale::engine::history_save
