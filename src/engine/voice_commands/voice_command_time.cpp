#include "engine/voice_commands/voice_command_time.hpp"

#include "locked_value.hpp"

#include <thread>

namespace brimvale::engine::voice_commands {
namespace {

VoiceCommandTime machine_time() {
    return VoiceCommandTime{[] { return std::chrono::steady_clock::now(); },
                            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                            history::system_local_clock()};
}

LockedValue<VoiceCommandTime>& installed() {
    static LockedValue<VoiceCommandTime> value(machine_time());
    return value;
}

}  // namespace

VoiceCommandTime voice_command_time() { return installed().get(); }

void set_voice_command_time_for_testing(std::optional<VoiceCommandTime> time) {
    installed().set(time ? std::move(*time) : machine_time());
}

}  // namespace brimvale::engine::voice_commands
