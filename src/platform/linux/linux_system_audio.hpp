#pragma once
// Output mute through PulseAudio (the default sink's mute switch) and media
// pause and resume through MPRIS players on the session bus.

#include "platform/linux/pulse_client.hpp"
#include "platform/linux/session_bus.hpp"
#include "platform/system_audio_control.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace brimvale::platform::linux {

class LinuxSystemAudio : public SystemAudioControl {
public:
    LinuxSystemAudio(std::shared_ptr<PulseClient> pulse, std::shared_ptr<SessionBus> bus)
        : pulse_(std::move(pulse)), bus_(std::move(bus)) {}

    Result<bool> output_muted() override;
    Result<void> set_output_muted(bool muted) override;
    // Pauses the first MPRIS player (in bus-name order) whose status is Playing.
    Result<MediaPauseResult> pause_media() override;
    // Sends Play to the player paused last when it is still there, else to the
    // first player on the bus.
    Result<MediaResumeResult> resume_media() override;

private:
    std::shared_ptr<PulseClient> pulse_;
    std::shared_ptr<SessionBus> bus_;
    std::mutex lock_;
    std::string paused_player_;
};

}  // namespace brimvale::platform::linux
