#pragma once
// The parsed `voice_commands_list`, filled on first use
// and dropped when that setting changes. Readers (a dictation and the
// tester's dry run may match at the same time) share its read lock for the
// whole of their match; loading and dropping take the write lock, so a drop
// waits until running matches have finished.

#include "engine/voice_commands/voice_command_records.hpp"

#include <functional>
#include <vector>

namespace brimvale::engine::voice_commands {

// Makes sure the cache holds a list (read from `voice_commands_list` through
// the settings cache when it holds none).
void load_voice_commands();

// Runs `read` with the cached list under the read lock; an absent list reads
// as empty.
void with_voice_commands(const std::function<void(const std::vector<VoiceCommand>&)>& read);

// Takes the list out of the cache so that the next load reads the setting again.
void drop_voice_commands_cache();

}  // namespace brimvale::engine::voice_commands
