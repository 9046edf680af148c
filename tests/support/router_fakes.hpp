#pragma once
// Router services for tests that do not look at them: every call answers
// "nothing there" (no calibration, no transcript, no ready model, no GPU) or
// success, and does nothing else. A test that looks at one replaces it. The
// handlers are the test's own table, or none.

#include "engine/router/router.hpp"

#include <optional>
#include <string>

namespace brimvale::testing {

// A table no handler is ever added to: every command the router does not
// answer itself answers not_built_message.
inline const engine::router::EngineHandlers& no_engine_handlers() {
    static const engine::router::EngineHandlers none;
    return none;
}

// A cancel flag and slot that no post-processing registers on, for router
// services whose test does not look at the cancel command's effect.
inline engine::llm_step::LlmCancel& unwatched_llm_cancel() {
    static auto& cancel = *new engine::llm_step::LlmCancel;
    return cancel;
}

// Settings and data folders that both took the start's write probe.
inline const data_folder_status::DataFolderStatus& writable_data_folders() {
    static const data_folder_status::DataFolderStatus writable;
    return writable;
}

// `handlers`, `llm_cancel` and `data_folder` outlive the value.
inline engine::router::RouterServices neutral_router_services(
    const engine::router::EngineHandlers& handlers = no_engine_handlers(),
    engine::llm_step::LlmCancel& llm_cancel = unwatched_llm_cancel(),
    const data_folder_status::DataFolderStatus& data_folder = writable_data_folders()) {
    using engine::router::EngineResult;
    return {
        .handlers = handlers,
        .llm_cancel = llm_cancel,
        .data_folder = data_folder,
        .open_about_window = [] {},
        .preview_sound = [](const std::string&, std::uint64_t) -> EngineResult { return nlohmann::json{{"success", true}}; },
        .get_device_calibration = [](const std::string&) { return std::optional<engine::router::DeviceCalibration>(); },
        .preview_model_ready = [](const std::string&) { return false; },
        .get_last_transcript = [] { return std::optional<std::string>(); },
        .try_voice_command_match = [](const std::string&, const std::string&) -> EngineResult {
            return nlohmann::json(nullptr);
        },
        .open_microphone_privacy_settings = []() -> EngineResult { return nlohmann::json{{"success", true}}; },
        .whisper_gpu_status = [] { return engine::router::WhisperGpuStatus{}; },
    };
}

// One shared value of neutral_router_services() over no handlers, for
// helpers that take the services as a defaulted argument.
inline const engine::router::RouterServices& shared_neutral_router_services() {
    static const engine::router::RouterServices services = neutral_router_services();
    return services;
}

}  // namespace brimvale::testing
