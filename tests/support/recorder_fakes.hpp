#pragma once
// The recorder the tests of one test program share, where the program has
// the one run() builds: never destroyed, so that a consumer loop or a
// processing task still running at exit never meets a destroyed mutex. Also
// what the tests read of the recording of its dictation under way.

#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_transitions.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

namespace brimvale::engine::audio {

inline Recorder& recorder() {
    static auto* shared = new Recorder;
    return *shared;
}

// The sample count of the recording of `r`'s dictation under way (0 when
// there is none).
inline std::size_t recording_buffer_len(const Recorder& r = recorder()) {
    const dictation_value::DictationPtr d = r.dictation();
    return d && d->recording ? d->recording->len() : 0;
}

// Whether the capture stream of `r`'s dictation under way is open.
inline bool has_active_stream(const Recorder& r = recorder()) {
    const dictation_value::DictationPtr d = r.dictation();
    return d && d->recording && d->recording->has_stream();
}

// Puts the state where a test's case starts, past the named moves.
struct RecorderTestAccess {
    static void set_state(Recorder& r, AudioState state) { r.set_state(std::move(state)); }
    // Processing whatever the state was, as a new generation.
    static void enter_processing(Recorder& r) {
        AudioState old;
        std::unique_lock guard(r.state_lock_);
        old = r.replace_locked(AudioState::processing());
        r.processing_generation_.fetch_add(1);
        guard.unlock();
    }
};

inline void place_state(Recorder& r, AudioState state) { RecorderTestAccess::set_state(r, std::move(state)); }
inline void place_processing(Recorder& r) { RecorderTestAccess::enter_processing(r); }
// A user's cancel of the processing run, as the cancel command makes it.
inline bool cancel_processing(Recorder& r) { return RecordingTransitions(r).cancel_processing(r.hold_lifecycle()); }

}  // namespace brimvale::engine::audio
