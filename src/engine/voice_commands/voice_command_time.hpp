#pragma once
// The time the voice commands read and wait on: the monotonic clock of the
// cooldown, the waits inside actions, and the wall clock of the audit lines,
// the audit file's date and the fire counters. Tests install a fake whose
// sleep moves its time on instead of waiting.

#include "engine/history/history_clock.hpp"

#include <chrono>
#include <functional>
#include <optional>

namespace brimvale::engine::voice_commands {

struct VoiceCommandTime {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    history::LocalClock wall;
};

// The installed time (the machine's clocks and a thread sleep by default).
VoiceCommandTime voice_command_time();

// Tests: installs `time` (nothing: back to the machine's clocks).
void set_voice_command_time_for_testing(std::optional<VoiceCommandTime> time);

}  // namespace brimvale::engine::voice_commands
