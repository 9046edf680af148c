#pragma once
// The consumer loop of a dictation's recording and the hand-over of a
// recording the loop ended by itself (an automatic stop, or the salvage of a
// failed device's audio) to the finish of the dictation.
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "engine/audio/consumer_loop.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/dictation/services.hpp"

#include <memory>

namespace brimvale::engine::dictation {

// The stop's hand-over (finish_stopped_recording) with the stop's payload; a
// failed processing is logged with the stop's label.
void hand_over_auto_stop(Services& services, audio::AutoStop stop);

// Runs the recording's consumer loop over the services on the calling thread
// and hands the automatic stop it answers, if any, to hand_over_auto_stop.
void run_consumer_loop(Services& services, audio::ConsumerInputs inputs);
// The same on a thread of its own; the handle tells when it ended (the
// hand-over included). `services` outlives the thread.
std::shared_ptr<audio::TaskHandle> spawn_consumer_loop(Services& services, audio::ConsumerInputs inputs);

}  // namespace brimvale::engine::dictation
