#pragma once
// One dictation as it was decided when its recording started: the settings
// snapshot with the matching profile's overrides applied once, the window
// that is to receive the text, and its recording (the audio, the stream that
// produces it and the signal that ends it). Every stage after the start (preparation,
// recognition, clean-up, delivery, insertion, history) reads its settings from
// `config`, so a setting or a profile changed while the dictation runs applies
// from the next dictation on.
//
// The profile's overrides also lie over the live settings for as long as the
// dictation lives, for the code that still reads the live settings while it
// runs (the Parakeet recogniser's language, the model file lookups); the
// dictation's model loads read `config` like the stages above.
// They end with the value: the recording state holds it while it records or is
// processed, the stages hold it while they work on it, and when the last one
// lets go the overrides are put back (unless a newer dictation has already
// replaced them). No code puts a profile back by hand. The recording does not
// hold the dictation, so the consumer loop and the live preview, which hold
// the recording, never keep a profile in place.

#include "service/service_setting.hpp"
#include "settings/settings_snapshot.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::audio {
class Recording;
}  // namespace brimvale::engine::audio

namespace brimvale::dictation_value {

struct Dictation {
    SettingsSnapshot config;
    std::optional<std::int64_t> target_hwnd;
    // Released with the dictation; its release ends the profile's overrides.
    // Empty: no profile applied.
    std::shared_ptr<void> profile_override;
    // Set when the capture starts; empty only for a dictation that a test
    // put into the recorder by hand.
    std::shared_ptr<engine::audio::Recording> recording;
    // The processing run its audio was handed to (the recorder's processing
    // generation at the stop); 0 before the stop.
    std::uint64_t generation = 0;

    // The recogniser of the snapshot's `service` setting. Read from the
    // snapshot each time, so that it never disagrees with it.
    service::Service service() const { return service::chosen_by(config); }
    // Its text, as service::shown_name gives it.
    std::string service_text() const { return service::shown_name(service(), config); }
};

using DictationPtr = std::shared_ptr<const Dictation>;

// A stopped recording's audio: mono samples at the rate they were captured at.
struct Samples {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// What a dictation's start is asked: the window that is to receive the text
// (nothing: none named) and whether the push-to-talk key's release ends the
// recording (such a start is abandoned when the key is already up).
struct StartRequest {
    std::optional<std::int64_t> target_window;
    bool stop_on_release = false;

    friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

}  // namespace brimvale::dictation_value
