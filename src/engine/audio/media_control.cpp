#include "engine/audio/media_control.hpp"

#include "log/log.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::media_control";

}  // namespace

// One run of a worker thread, shared with it.
struct MediaJob {
    bool done = false;
    bool paused = false;          // a pause's answer
    bool abandoned = false;       // the caller stopped waiting for it
    bool resume_when_done = false;  // the recording ended before the late pause was answered
};

// Shared by a MediaPause and its workers.
struct MediaPauseState {
    explicit MediaPauseState(std::chrono::milliseconds limit) : answer_limit(limit) {}

    const std::chrono::milliseconds answer_limit;
    std::atomic<bool> paused_by_us{false};
    std::mutex lock;
    std::condition_variable answered;
    // A pause still unanswered after its caller stopped waiting.
    std::shared_ptr<MediaJob> late_pause;
};

namespace {

// Runs `work` on a worker thread and waits for it at most the answer limit.
// Answers the job, or nothing when the thread could not start. After the
// wait `job->done` tells whether it finished in time; when it did not it is
// marked abandoned.
template <typename Work>
std::shared_ptr<MediaJob> run_bounded(MediaPauseState& m, const char* what, Work work) {
    auto job = std::make_shared<MediaJob>();
    try {
        std::thread(work, job).detach();
    } catch (const std::system_error& e) {
        log::warn(kLog, "Cannot start the media {} worker: {}", what, e.what());
        return nullptr;
    }
    std::unique_lock guard(m.lock);
    const auto limit = m.answer_limit;
    if (!m.answered.wait_for(guard, limit, [&] { return job->done; })) {
        job->abandoned = true;
        log::warn(kLog, "Media player did not answer the {} within {} ms; going on without waiting", what,
                  limit.count());
    }
    return job;
}

// `control` is the one that paused: a late pause's player is resumed there.
void finish_pause(MediaPauseState& m, const std::shared_ptr<MediaJob>& job, platform::SystemAudioControl& control,
                  bool paused) {
    bool resume_now = false;
    {
        std::lock_guard guard(m.lock);
        job->done = true;
        job->paused = paused;
        if (job->abandoned && paused) {
            if (job->resume_when_done) {
                resume_now = true;
            } else {
                m.paused_by_us.store(true);
            }
        }
        if (m.late_pause == job) m.late_pause.reset();
    }
    m.answered.notify_all();
    if (resume_now) resume_current_media(control);
}

}  // namespace

MediaPause::MediaPause(std::chrono::milliseconds answer_limit)
    : state_(std::make_shared<MediaPauseState>(answer_limit)) {}

bool MediaPause::paused_by_us() const { return state_->paused_by_us.load(); }

bool pause_current_media(platform::SystemAudioControl& control) {
    auto answer = control.pause_media();
    if (!answer) {
        log::warn(kLog, "SMTC pause failed: {}", answer.error());
        return false;
    }
    switch (*answer) {
        case platform::MediaPauseResult::NoSession:
            log::debug(kLog, "SMTC pause: no active media session (no-op)");
            return false;
        case platform::MediaPauseResult::NotPlaying:
        case platform::MediaPauseResult::Refused: return false;
        case platform::MediaPauseResult::Paused:
            log::info(kLog, "Paused system media for recording");
            return true;
    }
    return false;
}

void resume_current_media(platform::SystemAudioControl& control) {
    auto answer = control.resume_media();
    if (!answer) {
        log::warn(kLog, "SMTC resume failed: {}", answer.error());
    } else if (*answer == platform::MediaResumeResult::NoSession) {
        log::debug(kLog, "SMTC resume: no active media session (no-op)");
    } else {
        log::info(kLog, "Resumed system media after recording");
    }
}

void pause_media_for_recording(MediaPause& media, platform::Platform& platform, const SettingsSnapshot& config) {
    if (!config.get_bool("pause_media_on_recording", true)) return;
    MediaPauseState& m = *media.state_;
    // Copies: the worker may outlive its caller, and the platform and the
    // MediaPause with it.
    auto job = run_bounded(m, "pause",
                           [state = media.state_, control = platform.system_audio](std::shared_ptr<MediaJob> j) {
                               finish_pause(*state, j, *control, pause_current_media(*control));
                           });
    if (!job) return;
    std::lock_guard guard(m.lock);
    if (!job->done) {
        m.late_pause = job;
        return;
    }
    if (job->paused) m.paused_by_us.store(true);
}

void resume_paused_media(MediaPause& media, platform::Platform& platform) {
    MediaPauseState& m = *media.state_;
    {
        std::lock_guard guard(m.lock);
        if (m.late_pause) {
            m.late_pause->resume_when_done = true;
            m.late_pause.reset();
        }
    }
    if (!m.paused_by_us.exchange(false)) return;
    (void)run_bounded(m, "resume",
                      [state = media.state_, control = platform.system_audio](std::shared_ptr<MediaJob> j) {
                          resume_current_media(*control);
                          {
                              std::lock_guard guard(state->lock);
                              j->done = true;
                          }
                          state->answered.notify_all();
                      });
}

}  // namespace brimvale::engine::audio
