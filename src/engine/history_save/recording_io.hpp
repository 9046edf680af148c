#pragma once
// Saved recordings: a dictation's prepared audio kept as a WAV file in the
// recordings folder (data_dir/recordings), so that its history entry can play
// it back or transcribe it again, and the retention that deletes the files
// older than `recording_retention_days` (1 when missing; 0 keeps them for
// ever), except those of starred history entries. The retention deletes only
// files the program wrote, and looks only at the files directly in the
// folder, never into its subfolders ("temp").
// Log target `brimvale_lib::engine::audio::recording_io`.

#include "engine/audio/preprocess.hpp"
#include "engine/history/history_db.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace brimvale::engine::history_save {

// The saved WAV file's path once the save has run, or nothing.
using PendingSave = std::shared_future<std::optional<std::filesystem::path>>;

inline constexpr std::uint64_t kDefaultRecordingRetentionDays = 1;
inline constexpr std::uint64_t kSecondsPerDay = 86'400;

// "recording_<date>_<time>.wav" for `when` in the machine's local time zone:
// recording_20240131_142501.123.wav is 14:25:01.123 on 31 January 2024.
std::string recording_file_name(std::chrono::system_clock::time_point when);

// Writes `audio` (mono, 16 kHz) as a 16-bit PCM WAV file named after `when`
// into `dir`, which is created with its parents when missing; a file of the
// same name is replaced (a plain write). Answers its path, or nothing after
// logging why not. Blocking.
std::optional<std::filesystem::path> save_recording(const audio::PreparedAudio& audio, const std::filesystem::path& dir,
                                                    std::chrono::system_clock::time_point when =
                                                        std::chrono::system_clock::now());

// The saving stage of a dictation: save_recording into the recordings folder
// on the blocking pool. Whether to save at all (`save_recordings`) is the
// dictation's to decide before it calls this.
PendingSave start_saving_recording(audio::SharedAudio audio);

// One retention pass over `dir` with a limit of `retention_days` (0: nothing
// is deleted) at the time `now`: deletes the program's own files directly in
// `dir` last written more than the limit before `now`. Its own are those named
// as save_recording names them and those whose name (ignoring ASCII case) is
// the file name of the audio path of an entry of `history`; every other file
// stays, and so does the audio of a starred entry. Answers the number
// deleted, or the reason nothing was deleted because the entries could not
// be read (the history database is not open, or the query failed).
tl::expected<std::uint64_t, std::string> remove_old_recordings(history::HistoryDb& history,
                                                               const std::filesystem::path& dir,
                                                               std::uint64_t retention_days,
                                                               std::filesystem::file_time_type now);

// `cleanup_old_recordings`: one pass over the recordings folder with the
// setting as it is now, keeping the starred entries of `history`. Never
// fails; logs what it deleted. Blocking.
void cleanup_old_recordings(history::HistoryDb& history);

}  // namespace brimvale::engine::history_save
