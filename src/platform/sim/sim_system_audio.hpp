#pragma once
// Simulated output mute and media players.

#include "platform/system_audio_control.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace brimvale::platform::sim {

enum class SimMediaState { NoPlayer, Playing, Paused, Stopped };

class SimSystemAudio : public SystemAudioControl {
public:
    Result<bool> output_muted() override;
    Result<void> set_output_muted(bool muted) override;
    Result<MediaPauseResult> pause_media() override;
    Result<MediaResumeResult> resume_media() override;

    bool muted() const;
    void set_muted_by_user(bool muted);
    SimMediaState media() const;
    void set_media(SimMediaState state);
    // A playing player answers the pause with "refused".
    void set_refuses_pause(bool refuses);
    // Every call fails with this text until cleared.
    void fail_calls(std::optional<std::string> error);
    // A player that does not answer: pause and resume calls wait until released.
    void hold_media_calls(bool held);
    int mute_changes() const;  // successful set_output_muted calls
    int pause_requests() const;
    int resume_requests() const;

private:
    void wait_while_held();

    std::mutex hold_lock_;
    std::condition_variable hold_released_;
    bool held_ = false;
    mutable std::mutex lock_;
    bool muted_ = false;
    SimMediaState media_ = SimMediaState::NoPlayer;
    bool refuses_pause_ = false;
    std::optional<std::string> error_;
    int mute_changes_ = 0;
    int pause_requests_ = 0;
    int resume_requests_ = 0;
};

}  // namespace brimvale::platform::sim
