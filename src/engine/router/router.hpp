#pragma once
// `route_engine_command`: where a vetted engine command meets the code that
// carries it out. A few commands are answered here; the others go to the
// handler their owning subsystem installed. A command whose handler is not
// installed (its subsystem is not part of this build yet) answers
// kNotBuiltMessage as a Command error.
//
// Handlers are installed once, at start-up, before the first engine command
// arrives; installing replaces an earlier handler of the same command.

#include "app_error.hpp"
#include "engine/router/engine_command_table.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::router {

using Json = nlohmann::json;
using EngineResult = AppResult<Json>;
// Receives the answer exactly once, on any thread.
using Completion = std::function<void(EngineResult)>;

// An ordinary function: runs on the router's task worker, or on the blocking
// pool for the commands the table runs there.
using DirectHandler = std::function<EngineResult(const Json& params)>;
// An asynchronous handler: reads what it needs of `params` before it returns
// (the object is not kept alive for it) and answers through `done` later.
using AwaitedHandler = std::function<void(const Json& params, Completion done)>;

void install_engine_handler(EngineCommand command, DirectHandler handler);
void install_engine_handler(EngineCommand command, AwaitedHandler handler);
// Tests only: removes every installed handler and service.
void reset_engine_handlers_for_testing();

// The message of a command whose subsystem is not part of this build.
std::string not_built_message(EngineCommand command);
// Every command that answers not_built_message with the handlers and
// services installed now, in table order.
std::vector<EngineCommand> engine_commands_not_built();

// The calls the router makes itself for the commands it answers on its own.
// An empty member means that subsystem is not built yet: its command answers
// not_built_message.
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
    std::function<void()> open_about_window;
    // Answers whether the sound could be played.
    std::function<EngineResult(const std::string& sound_type, std::uint64_t volume)> preview_sound;
    std::function<std::optional<DeviceCalibration>(const std::string& device)> get_device_calibration;
    std::function<bool(const std::string& service)> preview_model_ready;
    std::function<std::optional<std::string>()> get_last_transcript;
    std::function<EngineResult(const std::string& text, const std::string& language)> try_voice_command_match;
    std::function<EngineResult()> open_microphone_privacy_settings;
    // get_gpu_status; without it no Whisper model is loaded.
    std::function<WhisperGpuStatus()> whisper_gpu_status;
};
// Runs `edit` on the services under their lock, so that each subsystem fills
// only its own members.
void update_router_services(const std::function<void(RouterServices&)>& edit);
// A copy of the services, for the shell commands that share them.
RouterServices router_services();

// Routes one command. `params` is read before this returns, except by the
// blocking-pool commands that take parameters, which get their own copy.
// `done` is called exactly once: inline for the commands answered here and
// the direct handlers, later for awaited and blocking-pool ones. The router
// adds no wrapper around a handler's value and answers no error of its own
// except the not-built message and the "<label> task panicked: <what>" Engine error of a
// blocking-pool body that throws.
void route_engine_command(EngineCommand command, const Json& params, Completion done);

}  // namespace brimvale::engine::router
