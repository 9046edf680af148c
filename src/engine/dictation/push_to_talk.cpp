/*
 * Carries push-to-talk actions from their queue to the recording commands. A taker thread pulls
 * each action and spawns it as a runtime task, so a slow command does not hold up the next action.
 * For a start, the taker first opens the microphone itself; if the start then fails,
 * report_failed_start undoes that and informs the interface. Failed stops and cancels are only
 * logged.
 */
#include "engine/dictation/push_to_talk.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/audio/keep_warm.hpp"
#include "engine/dictation/recording_commands.hpp"
#include "log/log.hpp"
#include "settings/settings_flags.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace brimvale::engine::dictation {
namespace {

constexpr auto kLogTarget = "brimvale_lib::hotkeys::ptt_tasks";

}  // namespace

void open_keep_warm(Services& services) {
    if (settings_cache::e2e_mode()) return;
    // The callback keeps a reference to the model backend and asks for the load state when called,
    // not now.
    services.keep_warm.start(services.recorder, services.platform, services.clock,
                             [&models = services.model_backend] { return models.load_guard().in_progress(); });
}

void start_from_push_to_talk(Services& services, const dictation_value::StartRequest& request) {
    const AppResult<RecordingAnswer> result = start_dictation(services, request);
    if (!result) report_failed_start(services.keep_warm, services.hotkeys, services.events, result.error());
}

void report_failed_start(audio::KeepWarm& keep_warm, hotkeys::HotkeyState& hotkeys, Events& events,
                         const AppError& error) {
    const std::string text = error.display();
    log::error(kLogTarget, "start_recording failed: {}", text);
    // The press pre-opened the microphone; nothing will record from it now.
    keep_warm.stop();
    // The microphone is released above for every failure, but an active recording still owns the
    // flag, so AlreadyRecording leaves before the error event and the reset.
    const AppErrorReason reason = error.reason();
    if (reason == AppErrorReason::AlreadyRecording) {
        log::warn(kLogTarget, "Recording already active, keeping IS_RECORDING=true");
        return;
    }
    events.emit("bv:recording_error", error.fields());
    // A missing model sends this second event after the general error.
    if (reason == AppErrorReason::NoModelLoaded) events.emit("bv:model_missing", nlohmann::json::object());
    hotkeys.set_is_recording(false);
}

void stop_from_push_to_talk(Services& services) {
    const AppResult<RecordingAnswer> result = stop_recording(services);
    if (!result) log::error(kLogTarget, "stop_recording failed: {}", result.error().display());
}

void cancel_from_push_to_talk(Services& services) {
    const AppResult<RecordingAnswer> result = cancel_recording(services);
    // Cancelling while nothing records is ordinary.
    if (!result) log::debug(kLogTarget, "Cancel hotkey no-op: {}", result.error().display());
}

void run_push_to_talk_action(Services& services, const hotkeys::PttAction& action) {
    if (const auto* start = std::get_if<dictation_value::StartRequest>(&action)) {
        start_from_push_to_talk(services, *start);
    } else if (std::holds_alternative<hotkeys::StopRecording>(action)) {
        stop_from_push_to_talk(services);
    } else {
        // Reached by whatever is neither a start nor a stop.
        cancel_from_push_to_talk(services);
    }
}

void take_push_to_talk_actions(Services& services, hotkeys::PttActions& actions) {
    // Runs until next() yields nothing, which also ends the taker thread.
    while (auto action = actions.next()) {
        // The microphone opens at the press, before the start is attempted.
        if (std::holds_alternative<dictation_value::StartRequest>(*action)) open_keep_warm(services);
        // The action is moved out only after the check above has read it. The task refers to
        // `services`, which must outlive it.
        runtime::spawn([&services, action = std::move(*action)] { run_push_to_talk_action(services, action); });
    }
}

std::thread start_push_to_talk_taker(Services& services, RequiredShared<hotkeys::PttActions> actions) {
    // The caller must join or detach the returned thread, since destroying a joinable std::thread
    // terminates the program.
    return std::thread([&services, actions = std::move(actions)] { take_push_to_talk_actions(services, *actions); });
}

}  // namespace brimvale::engine::dictation
