#pragma once
// Carrying out one voice-command action: a key combination (repeated at most
// kMaxKeyRepeats times), a program start, a link, a chain of actions, or a
// fixed text pasted through the clipboard with the user's clipboard put back
// afterwards. Runs on the caller's thread and blocks it through its waits.
// Keys, programs, links and the clipboard are those of the platform the
// caller hands in.
//
// Log target `brimvale_lib::engine::voice_commands::actions`.

#include "engine/voice_commands/voice_command_records.hpp"
#include "engine/voice_commands/voice_command_time.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace brimvale::platform {
struct Platform;
}  // namespace brimvale::platform

namespace brimvale::engine::voice_commands {

inline constexpr std::uint32_t kMaxKeyRepeats = 50;
inline constexpr std::chrono::milliseconds kKeyRepeatPause{30};
inline constexpr std::chrono::milliseconds kChainStepPause{50};
inline constexpr std::chrono::milliseconds kPasteDelay{20};
inline constexpr std::chrono::milliseconds kClipboardRestoreDelay{300};
inline constexpr std::chrono::milliseconds kMaxActionDelay{5000};

// Performs `action` on `platform`; answers success or the error text. After
// the action, succeeded or failed, waits its `delay_ms` (at most
// kMaxActionDelay). Every wait is `time`'s sleep.
tl::expected<void, std::string> execute_action(platform::Platform& platform, const VoiceCommandTime& time,
                                               const Action& action);

}  // namespace brimvale::engine::voice_commands
