#pragma once
// Start-up notes: what the data-path code, the settings store and the
// legacy-layout migration have to say before the logger exists. Each note
// keeps its level (a finished data-folder move is information, a problem a
// warning); they are queued and replayed into the log at that level once it
// exists; a note pushed after that replay is logged at once. Log target
// `brimvale_lib::data_paths`.

#include "log/log.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace brimvale::startup_notes {

// The queue keeps at most this many notes, then one overflow line.
inline constexpr std::size_t kMaxStartupNotes = 200;

// Queues `note` with `level`, or logs it as "data_paths: {note}" at that
// level when the queue was already replayed. Safe from any thread.
void push_startup_note(const std::string& note, log::Level level = log::Level::Warn);

// Replays the queue into the log (one record "data_paths: {}" per note, at
// the note's level, in queue order) and empties it; from then on notes are
// logged directly. The overflow line is a warning. The second and later calls
// find the queue empty.
void flush_startup_notes();

// A copy of the queued lines' texts, left in place (process entry prints them to the
// standard error stream before the logger exists).
std::vector<std::string> queued_startup_notes();

// Tests only: back to an empty, unflushed queue.
void reset_startup_notes_for_testing();

}  // namespace brimvale::startup_notes
