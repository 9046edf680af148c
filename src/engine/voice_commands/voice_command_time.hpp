#pragma once
// The time the voice commands read and wait on: the monotonic clock of the
// cooldown, the waits inside actions, and the wall clock of the audit lines,
// the audit file's date and the fire counters. The program builds the
// machine's once in startup::Program and hands it to the voice commands' readers; tests
// hand them a fake whose sleep moves its time on instead of waiting.

#include "engine/history/history_clock.hpp"

#include <chrono>
#include <functional>

namespace brimvale::engine::voice_commands {

struct VoiceCommandTime {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    history::LocalClock wall;
};

// The machine's clocks and a thread sleep.
VoiceCommandTime machine_voice_command_time();

}  // namespace brimvale::engine::voice_commands
