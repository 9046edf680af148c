#pragma once
// Start-up notes: warnings that the data-path code, the settings store and the
// legacy-layout migration produce before the logger exists. They are queued
// and replayed into the log once it does; a note pushed after that replay is
// logged at once. Log target `brimvale_lib::data_paths`.

#include <cstddef>
#include <string>
#include <vector>

namespace brimvale::startup_notes {

// The queue keeps at most this many notes, then one overflow line.
inline constexpr std::size_t kMaxStartupNotes = 200;

// Queues `note`, or logs it as the warning "data_paths: {note}" when the
// queue was already replayed. Safe from any thread.
void push_startup_note(const std::string& note);

// Replays the queue into the log (one warning "data_paths: {}" per line, in
// queue order) and empties it; from then on notes are logged directly. The
// second and later calls find the queue empty.
void flush_startup_notes();

// A copy of the queued lines, left in place (process entry prints them to the
// standard error stream before the logger exists).
std::vector<std::string> queued_startup_notes();

// Tests only: back to an empty, unflushed queue.
void reset_startup_notes_for_testing();

}  // namespace brimvale::startup_notes
