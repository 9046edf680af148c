#include "engine/audio/media_control.hpp"

#include "log.hpp"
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

std::atomic<bool> MEDIA_PAUSED_BY_US{false};

// One run of a worker thread, shared with it.
struct MediaJob {
    bool done = false;
    bool paused = false;          // a pause's answer
    bool abandoned = false;       // the caller stopped waiting for it
    bool resume_when_done = false;  // the recording ended before the late pause was answered
};

struct MediaState {
    std::mutex lock;
    std::condition_variable answered;
    // A pause still unanswered after its caller stopped waiting.
    std::shared_ptr<MediaJob> late_pause;
    std::chrono::milliseconds answer_limit = kMediaAnswerLimit;
};

// Never destroyed: a worker that outlives its caller may still use it at exit.
MediaState& media_state() {
    static auto* state = new MediaState();
    return *state;
}

// Runs `work` on a worker thread and waits for it at most the answer limit.
// Answers the job, or nothing when the thread could not start. After the
// wait `job->done` tells whether it finished in time; when it did not it is
// marked abandoned.
template <typename Work>
std::shared_ptr<MediaJob> run_bounded(const char* what, Work work) {
    auto job = std::make_shared<MediaJob>();
    try {
        std::thread(work, job).detach();
    } catch (const std::system_error& e) {
        log::warn(kLog, "Cannot start the media {} worker: {}", what, e.what());
        return nullptr;
    }
    MediaState& m = media_state();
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
void finish_pause(const std::shared_ptr<MediaJob>& job, platform::SystemAudioControl& control, bool paused) {
    MediaState& m = media_state();
    bool resume_now = false;
    {
        std::lock_guard guard(m.lock);
        job->done = true;
        job->paused = paused;
        if (job->abandoned && paused) {
            if (job->resume_when_done) {
                resume_now = true;
            } else {
                MEDIA_PAUSED_BY_US.store(true);
            }
        }
        if (m.late_pause == job) m.late_pause.reset();
    }
    m.answered.notify_all();
    if (resume_now) resume_current_media(control);
}

}  // namespace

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

void pause_media_for_recording(platform::Platform& platform, const SettingsSnapshot& config) {
    if (!config.get_bool("pause_media_on_recording", true)) return;
    // A copy: the worker may outlive its caller, and the platform with it.
    auto job = run_bounded("pause", [control = platform.system_audio](std::shared_ptr<MediaJob> j) {
        finish_pause(j, *control, pause_current_media(*control));
    });
    if (!job) return;
    MediaState& m = media_state();
    std::lock_guard guard(m.lock);
    if (!job->done) {
        m.late_pause = job;
        return;
    }
    if (job->paused) MEDIA_PAUSED_BY_US.store(true);
}

void resume_paused_media(platform::Platform& platform) {
    MediaState& m = media_state();
    {
        std::lock_guard guard(m.lock);
        if (m.late_pause) {
            m.late_pause->resume_when_done = true;
            m.late_pause.reset();
        }
    }
    if (!MEDIA_PAUSED_BY_US.exchange(false)) return;
    (void)run_bounded("resume", [control = platform.system_audio](std::shared_ptr<MediaJob> j) {
        resume_current_media(*control);
        MediaState& state = media_state();
        {
            std::lock_guard guard(state.lock);
            j->done = true;
        }
        state.answered.notify_all();
    });
}

bool media_paused_by_us() { return MEDIA_PAUSED_BY_US.load(); }

void reset_media_control_for_testing(std::chrono::milliseconds answer_limit) {
    MediaState& m = media_state();
    std::lock_guard guard(m.lock);
    MEDIA_PAUSED_BY_US.store(false);
    m.late_pause.reset();
    m.answer_limit = answer_limit;
}

}  // namespace brimvale::engine::audio
