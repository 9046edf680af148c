#pragma once
// Services that exist on some systems only: elevation and elevated autostart,
// real-time audio thread priority, the whole process's priority class and
// the microphone consent switch. Where a system has no counterpart the call
// answers kUnsupported.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

class SystemExtras {
public:
    virtual ~SystemExtras() = default;

    // The process runs with administrator rights.
    virtual Result<bool> is_elevated() = 0;
    // Starts the executable again with administrator rights and `args`,
    // after the system's elevation prompt; kCancelled when the user refuses.
    virtual Result<void> relaunch_elevated(const std::vector<std::string>& args) = 0;

    // The elevated logon task.
    virtual Result<bool> elevated_autostart_exists() = 0;
    // Registers the task for `exe`, or removes it when nothing is given
    // (removing a missing task succeeds). From a process that is not
    // elevated the system prompts first; kCancelled when the user refuses.
    virtual Result<void> set_elevated_autostart(const std::optional<std::filesystem::path>& exe) = 0;

    // Gives the calling thread real-time audio priority; `sample_rate` 0 fails.
    virtual Result<void> promote_audio_thread(std::uint32_t sample_rate) = 0;

    // The priority class of the whole process, and setting it (every thread
    // of the process, the UI thread included).
    virtual Result<std::uint32_t> process_priority_class() = 0;
    virtual Result<void> set_process_priority_class(std::uint32_t priority_class) = 0;

    // True when the system forbids desktop programs to use the microphone.
    virtual Result<bool> microphone_access_denied() = 0;
};

}  // namespace brimvale::platform
