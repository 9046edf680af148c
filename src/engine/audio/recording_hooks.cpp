/*
 * Keeps the process-wide hooks; readers get a copy, so a later install does not change copies
 * already taken.
 */
#include "engine/audio/recording_hooks.hpp"

#include "locked_value.hpp"

namespace brimvale::engine::audio {
namespace {

LockedValue<RecordingHooks> g_hooks;

}  // namespace

RecordingHooks recording_hooks() {
    return g_hooks.get();
}

void install_recording_hooks(RecordingHooks hooks) {
    g_hooks.set(std::move(hooks));
}

}  // namespace brimvale::engine::audio
