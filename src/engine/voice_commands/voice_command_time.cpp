/*
 * Builds the clocks of a real run: a monotonic `now` that changes to the system time do not move,
 * a sleep that blocks the calling thread, and the system's local wall clock.
 */
#include "engine/voice_commands/voice_command_time.hpp"

#include <thread>

namespace brimvale::engine::voice_commands {

VoiceCommandTime machine_voice_command_time() {
    return VoiceCommandTime{[] { return std::chrono::steady_clock::now(); },
                            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                            history::system_local_clock()};
}

}  // namespace brimvale::engine::voice_commands
