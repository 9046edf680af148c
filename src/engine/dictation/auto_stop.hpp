#pragma once
// The hand-over of a recording the consumer loop ended by itself (an
// automatic stop, or the salvage of a failed device's audio) to the finish
// of the dictation.
// Log target `brimvale_lib::engine::audio::recording_lifecycle`.

#include "engine/audio/consumer_loop.hpp"
#include "engine/dictation/services.hpp"

namespace brimvale::engine::dictation {

// Watchdog, stream closed, `bv:recording_stopped` with the stop's payload,
// buffer taken and handed to finish_dictation; a refused processing is
// logged with the stop's label.
void hand_over_auto_stop(Services& services, audio::AutoStop stop);

}  // namespace brimvale::engine::dictation
