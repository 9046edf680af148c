#pragma once
// The recorder the tests of one test program share, where the program has
// the one run() builds: never destroyed, so that a consumer loop or a
// processing task still running at exit never meets a destroyed mutex. Also
// what the tests read of the recording of its dictation under way.

#include "engine/audio/audio_state.hpp"

#include <cstddef>

namespace brimvale::engine::audio {

inline Recorder& recorder() {
    static auto* shared = new Recorder;
    return *shared;
}

// The sample count of the recording of `r`'s dictation under way (0 when
// there is none).
inline std::size_t recording_buffer_len(const Recorder& r = recorder()) {
    const dictation::DictationPtr d = r.dictation();
    return d && d->recording ? d->recording->len() : 0;
}

// Whether the capture stream of `r`'s dictation under way is open.
inline bool has_active_stream(const Recorder& r = recorder()) {
    const dictation::DictationPtr d = r.dictation();
    return d && d->recording && d->recording->has_stream();
}

}  // namespace brimvale::engine::audio
