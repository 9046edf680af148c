#pragma once
// Microphone keep-warm: the moment the push-to-talk key goes down, the thread
// `bv-keep-warm` opens the input device and collects what it hears into a
// pre-roll of its own, so the first words survive the time the recording (and
// perhaps a model load) needs to start. The recording takes the pre-roll over
// (and opens its buffer with it when its own stream has the same rate), then
// stops keep-warm.
// Log target `brimvale_lib::engine::audio::keep_warm`.

#include "engine/audio/recording_data.hpp"
#include "required_call.hpp"

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>

namespace brimvale::platform {
struct Platform;
}

namespace brimvale::engine::audio {

class Recorder;

// How long the keep-warm thread waits for a stop message per pass; it bounds
// both the reaction to a stop and the delay of the pre-roll.
inline constexpr std::chrono::milliseconds kKeepWarmPoll{20};
// How long the microphone stays open when no recording takes over, and while
// a model load runs (compared in whole seconds).
inline constexpr std::chrono::seconds kKeepWarmLimit{3};
inline constexpr std::chrono::seconds kKeepWarmLimitWhileLoading{60};

// One microphone keep-warm: the active run's stop sender, its pre-roll and
// whether its stream is open. The program builds one in startup::Program; tests build
// their own. A run's thread holds a share of the state, so it may outlive
// the object.
class KeepWarm {
public:
    KeepWarm();
    KeepWarm(const KeepWarm&) = delete;
    KeepWarm& operator=(const KeepWarm&) = delete;

    // Starts a keep-warm run with an empty pre-roll unless one is active or
    // `recorder` is not Idle. Returns at once: the device is resolved (through
    // the recorder's input device memory; the recorder outlives the thread)
    // and opened on the new thread, among the capture devices of `platform`
    // (the thread keeps them alive). The limit is measured on `clock`, which
    // the thread keeps alive too; `load_in_progress` (the engine core's, see
    // ModelReadiness; empty: false) chooses it while the run goes on.
    void start(Recorder& recorder, platform::Platform& platform, RequiredShared<AudioClock> clock,
               std::function<bool()> load_in_progress);
    // Ends the active run (if any) without waiting for its thread, and drops
    // its pre-roll.
    void stop();
    // The recording's take-over: keep-warm stops appending (ready() turns
    // false) and the pre-roll heard so far is handed over with its rate;
    // nothing when no stream was opened or the pre-roll was already taken.
    std::optional<PreRoll> take_preroll();
    // The samples the active run's pre-roll holds now (0 without one).
    std::size_t preroll_len() const;

    // Whether the stream is open and collecting, its rate, and whether a run
    // holds the slot.
    bool ready() const;
    std::uint32_t rate() const;
    bool active() const;

    // What the object and its runs' threads share (keep_warm.cpp).
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace brimvale::engine::audio
