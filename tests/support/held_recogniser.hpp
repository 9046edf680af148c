#pragma once
// A recogniser for the tests of the recording core, below the stages the
// stop hands its audio to: it keeps what each recognition was handed (the
// service, the prepared 16 kHz audio, the dictation's settings) and, while
// held, keeps the transcription task waiting inside it, so the dictation
// stays in Processing until the test lets it go. Let go, it answers a
// Transcription error, so nothing is typed or stored. The recogniser must
// outlive the tasks that call it: a fixture releases it before it waits for
// the dictations' work.

#include "errors/app_error.hpp"
#include "engine/audio/preprocess.hpp"
#include "engine/transcription/recognisers.hpp"
#include "settings/settings_snapshot.hpp"
#include "support/eventually.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::testing {

class HeldRecogniser {
public:
    struct Call {
        service::Service service;
        engine::audio::SharedAudio audio;
        SettingsSnapshot config;
    };

    HeldRecogniser() = default;
    HeldRecogniser(const HeldRecogniser&) = delete;
    HeldRecogniser& operator=(const HeldRecogniser&) = delete;

    // The recognisers to put in the services: every recognition reaches this
    // one, and the model reload does nothing.
    engine::transcription::Recognisers recognisers() {
        return {
            .transcribe_with_service = [this](service::Service service, engine::audio::SharedAudio audio,
                                              const SettingsSnapshot& config)
                -> AppResult<engine::recognition_result::TranscriptionResult> {
                std::unique_lock hold(lock_);
                calls_.push_back({service, std::move(audio), config});
                released_.wait(hold, [this] { return !held_; });
                return tl::unexpected(AppError::transcription("held recogniser"));
            },
            .reload_service_model = [](service::Service, const SettingsSnapshot&) {},
        };
    }

    // Lets every waiting and every later recognition answer.
    void release() {
        {
            std::lock_guard hold(lock_);
            held_ = false;
        }
        released_.notify_all();
    }

    std::vector<Call> calls() const {
        std::lock_guard hold(lock_);
        return calls_;
    }

    // Waits (bounded, against hangs) until `n` recognitions have begun.
    bool wait_for_calls(std::size_t n) const {
        return brimvale::test::eventually([&] { return calls().size() >= n; });
    }

    void forget_calls() {
        std::lock_guard hold(lock_);
        calls_.clear();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable released_;
    bool held_ = true;
    std::vector<Call> calls_;
};

}  // namespace brimvale::testing
