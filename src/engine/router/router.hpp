#pragma once
// `route_engine_command`: where a vetted engine command meets the code that
// carries it out. A few commands are answered here, with the calls of
// `RouterServices`; the others go to the handler their owning subsystem added
// to the table the router is handed (`RouterServices::handlers`). A command
// with no handler in that table (its subsystem is not part of this build yet)
// answers not_built_message as a Command error.

#include "errors/app_error.hpp"
#include "data/data_folder_status.hpp"
#include "engine/llm_step/llm_cancel.hpp"
#include "required_call.hpp"
#include "engine/router/engine_command_table.hpp"
#include "engine/router/engine_handlers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::router {

// The message of a command whose subsystem is not part of this build.
std::string not_built_message(EngineCommand command);
// Every command that answers not_built_message with `handlers`, in table
// order.
std::vector<EngineCommand> engine_commands_not_built(const EngineHandlers& handlers);

// The calls the router makes itself for the commands it answers on its own.
// Every member is required: the program builds this value once, naming each
// subsystem's call, and a build that leaves one out does not compile.
struct DeviceCalibration {
    float noise_floor_db = 0;
    float speech_ceiling_db = 0;
    std::uint64_t sample_count = 0;
};
struct WhisperGpuStatus {
    bool on_gpu = false;
    std::optional<std::string> fallback_reason;
    std::optional<std::string> model;  // id of the loaded Whisper model
};
struct RouterServices {
    // The handlers of the commands the router does not answer itself; the
    // table outlives the value.
    const EngineHandlers& handlers;
    // The LLM post-processing's cancel flag and slot, which the
    // `cancel_llm_postprocess` command sets and fires (the pipeline's,
    // Services::llm_cancel); it outlives the value.
    llm_step::LlmCancel& llm_cancel;
    // What the start's write probe found about the settings and data
    // folders, which `get_data_folder_status` answers (with the store resets
    // of the run, store_reset_notices.hpp); it outlives the value.
    const data_folder_status::DataFolderStatus& data_folder;
    RequiredCall<void()> open_about_window;
    // Answers whether the sound could be played.
    RequiredCall<EngineResult(const std::string& sound_type, std::uint64_t volume)> preview_sound;
    RequiredCall<std::optional<DeviceCalibration>(const std::string& device)> get_device_calibration;
    RequiredCall<bool(const std::string& service)> preview_model_ready;
    RequiredCall<std::optional<std::string>()> get_last_transcript;
    RequiredCall<EngineResult(const std::string& text, const std::string& language)> try_voice_command_match;
    RequiredCall<EngineResult()> open_microphone_privacy_settings;
    // get_gpu_status; without a loaded Whisper model: not on the GPU, no model.
    RequiredCall<WhisperGpuStatus()> whisper_gpu_status;
};

// Routes one command. `params` is read before this returns, except by the
// blocking-pool commands that take parameters, which get their own copy.
// `done` is called exactly once: inline for the commands answered here and
// the direct handlers, later for awaited and blocking-pool ones. The router
// adds no wrapper around a handler's value and answers no error of its own
// except the not-built message and the "<label> task panicked: <what>" Engine error of a
// blocking-pool body that throws.
void route_engine_command(const RouterServices& services, EngineCommand command, const Json& params,
                          Completion done);

// Routes a command that a handler of `handlers` or a built-in handler
// answers, for callers that hold no RouterServices (the tray's profile
// switch, the settings reactions' model load). A command the router answers
// itself answers not_built_message here.
void route_handler_command(const EngineHandlers& handlers, EngineCommand command, const Json& params,
                           Completion done);

}  // namespace brimvale::engine::router
