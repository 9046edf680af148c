#pragma once
// A push-to-talk recording backend for tests that do not look at it: every
// recording call answers success and keep-warm does nothing. A test that
// watches the calls builds its own.

#include "hotkeys/ptt_tasks.hpp"

#include <memory>

namespace brimvale::testing {

inline std::shared_ptr<const hotkeys::RecordingBackend> idle_recording_backend() {
    using Answer = AppResult<hotkeys::Json>;
    return std::make_shared<const hotkeys::RecordingBackend>(hotkeys::RecordingBackend{
        .start_recording = [](const engine::dictation::StartRequest&) -> Answer {
            return hotkeys::Json{{"status", "recording"}};
        },
        .stop_recording = []() -> Answer { return hotkeys::Json{{"status", "stopped"}}; },
        .cancel_recording = []() -> Answer { return hotkeys::Json{{"status", "cancelled"}}; },
        .start_keep_warm = [] {},
        .stop_keep_warm = [] {},
    });
}

}  // namespace brimvale::testing
