#include "engine/audio/recording_hooks.hpp"

#include <mutex>

namespace brimvale::engine::audio {
namespace {

std::mutex g_hooks_lock;
RecordingHooks g_hooks;

}  // namespace

RecordingHooks recording_hooks() {
    std::lock_guard guard(g_hooks_lock);
    return g_hooks;
}

void install_recording_hooks(RecordingHooks hooks) {
    std::lock_guard guard(g_hooks_lock);
    g_hooks = std::move(hooks);
}

}  // namespace brimvale::engine::audio
