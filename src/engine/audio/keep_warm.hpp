#pragma once
// Microphone keep-warm: the moment the push-to-talk key goes down, the thread
// `bv-keep-warm` opens the input device and collects what it hears into
// RECORDING_BUFFER as a pre-roll, so the first words survive the time the
// recording (and perhaps a model load) needs to start. The recording takes the
// pre-roll over when its own stream has the same rate, then stops keep-warm.
// Log target `brimvale_lib::engine::audio::keep_warm`.

#include <chrono>
#include <cstdint>

namespace brimvale::engine::audio {

// How long the keep-warm thread waits for a stop message per pass; it bounds
// both the reaction to a stop and the delay of the pre-roll.
inline constexpr std::chrono::milliseconds kKeepWarmPoll{20};
// How long the microphone stays open when no recording takes over, and while
// a model load runs (compared in whole seconds).
inline constexpr std::chrono::seconds kKeepWarmLimit{3};
inline constexpr std::chrono::seconds kKeepWarmLimitWhileLoading{60};

// Starts a keep-warm run unless one is active or AUDIO_STATE is not Idle;
// empties RECORDING_BUFFER for the new pre-roll. Returns at once: the device
// is resolved and opened on the new thread.
void start_keep_warm();
// Ends the active run (if any) without waiting for its thread, and forgets
// the pre-roll's rate.
void stop_keep_warm();
// The recording's take-over: keep-warm stops appending (KEEP_WARM_READY is
// cleared) and the rate of the pre-roll in RECORDING_BUFFER is answered
// (KEEP_WARM_RATE, 0 = none).
std::uint32_t take_keep_warm_rate();

// KEEP_WARM_READY, KEEP_WARM_RATE and whether a run holds the slot.
bool keep_warm_ready();
std::uint32_t keep_warm_rate();
bool keep_warm_active();

}  // namespace brimvale::engine::audio
