/*
 * Takes an engine command to the code that answers it and passes the result to the completion.
 * route_engine_command first tries the answers the router gives itself, then leaves the rest to
 * route_handler_command, which looks in the handler table and after that among the built-in
 * handlers. An awaited handler receives the completion, while a direct one runs either in place or
 * on the blocking pool. A command scope is open around each of these calls, so parameter errors
 * can name the command.
 */
#include "engine/router/router.hpp"

#include "errors/exception_text.hpp"
#include "runtime/async_runtime.hpp"
#include "data/data_folder_status.hpp"
#include "data/store_reset_notices.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/hallucination_filter/hallucination_filter.hpp"
#include "engine/router/params.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"
#include "runtime/test_knobs.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brimvale::engine::router {
namespace {

using Handler = EngineHandler;

constexpr std::uint64_t kDefaultPreviewVolume = 100;
// The loudest preview: volumes are percentages.
constexpr std::uint64_t kMaxPreviewVolume = 100;
constexpr auto kDefaultPreviewSound = "start";
constexpr auto kDefaultService = "whisper-cpp";

// The commands whose body the router starts on the blocking pool, with the
// label of their failure text.
std::optional<std::string_view> blocking_pool_label(EngineCommand command) {
    // This list matters only for direct handlers; an awaited handler is called at once even if its
    // command stands here. A direct handler whose command is not listed runs on the thread that
    // routes it, so one that blocks holds up that thread.
    switch (command) {
        case EngineCommand::GetSystemInfo: return "system info";
        case EngineCommand::SearchHistory: return "search history";
        case EngineCommand::GetHistoryStats: return "history stats";
        case EngineCommand::ExportHistory: return "export history";
        case EngineCommand::GetDailyActivity: return "daily activity";
        case EngineCommand::GetVoiceCommandStats: return "voice command stats";
        case EngineCommand::GetHistoryFullText: return "history full-text";
        case EngineCommand::GetPerformanceStats: return "performance stats";
        default: return std::nullopt;
    }
}

EngineResult not_built(EngineCommand command) { return tl::unexpected(AppError::command(not_built_message(command))); }

// JSON has no NaN or infinity, so such a level is sent as null.
Json finite_or_null(float value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The handlers that exist in this build without being added to a table.
Handler builtin_handler(EngineCommand command) {
    // Asked only when the table holds nothing for the command, so a handler added for ListGpus
    // takes precedence over this one.
    switch (command) {
        case EngineCommand::ListGpus:
            return DirectHandler([](const Json&) -> EngineResult { return inference::list_gpus(); });
        default: return std::monostate{};
    }
}

// Whether the router has a body for `command`: the commands it answers
// itself always do (their services are required), the others need a handler
// in `handlers` or a built-in one.
bool has_body(const EngineHandlers& handlers, EngineCommand command) {
    // These cases must match those of answer_in_router. One missing here would have a working
    // command reported as not built; one listed only here would hide a command that has no body.
    switch (command) {
        case EngineCommand::OpenAboutWindow:
        case EngineCommand::PreviewSound:
        case EngineCommand::GetPreviewStatus:
        case EngineCommand::GetLastTranscript:
        case EngineCommand::GetDeviceCalibration:
        case EngineCommand::TryVoiceCommandMatch:
        case EngineCommand::OpenMicrophonePrivacySettings:
        case EngineCommand::GetGpuStatus:
        case EngineCommand::SetWizardActive:
        case EngineCommand::SetE2eMode:
        case EngineCommand::GetE2eMode:
        case EngineCommand::GetDataFolderStatus:
        case EngineCommand::AddHallucination:
        case EngineCommand::CancelLlmPostprocess: return true;
        default: break;
    }
    return !std::holds_alternative<std::monostate>(handlers.find(command)) ||
           !std::holds_alternative<std::monostate>(builtin_handler(command));
}

// {"active"}, with the update checks' shortened waits of an automated run
// (BRIMVALE_TEST_UPDATER_CHECK_DELAY_MS, _RECHECK_MS) when they are set.
Json e2e_mode_answer() {
    Json answer{{"active", settings_cache::e2e_mode()}};
    for (const auto& [knob, member] : {std::pair{kUpdaterCheckDelayKnob, "updater_check_delay_ms"},
                                       std::pair{kUpdaterRecheckKnob, "updater_recheck_ms"}}) {
        const auto text = honoured_test_knob(knob);
        if (!text) continue;
        std::uint32_t ms = 0;
        const auto* end = text->data() + text->size();
        // The whole text has to be a number that fits 32 bits: "1500" gives 1500, while "1500ms",
        // "-5" and 4294967296 leave the member out of the answer.
        if (const auto parsed = std::from_chars(text->data(), end, ms); parsed.ec == std::errc{} && parsed.ptr == end) {
            answer[member] = ms;
        }
    }
    return answer;
}

// What the start found about the data folders, with the damaged stores
// started over so far this run, for a page that loaded after their notices
// went out.
Json data_folder_answer(const data_folder_status::DataFolderStatus& status) {
    Json answer = data_folder_status::status_json(status);
    // The member is present only when at least one store was started over.
    if (auto resets = store_reset_notices::store_resets_of_run(); !resets.empty()) {
        answer["store_resets"] = std::move(resets);
    }
    return answer;
}

// The commands the router answers itself. Nothing for every other command.
std::optional<EngineResult> answer_in_router(const RouterServices& services, EngineCommand command,
                                            const Json& params) {
    const Json success = {{"success", true}};
    switch (command) {
        case EngineCommand::SetWizardActive:
        case EngineCommand::SetE2eMode: {
            const auto active = optional_bool(params, "active");
            // The result has two layers: the outer one tells whether the parameter was refused,
            // the inner one whether it was given. Absent or null therefore reaches value_or and
            // switches the mode off.
            if (!active) return tl::unexpected(active.error());
            if (command == EngineCommand::SetWizardActive) {
                settings_cache::set_wizard_active(active->value_or(false));
            } else {
                settings_cache::set_e2e_mode(active->value_or(false));
            }
            return success;
        }
        case EngineCommand::GetE2eMode: return e2e_mode_answer();
        case EngineCommand::GetDataFolderStatus: return data_folder_answer(services.data_folder);
        case EngineCommand::OpenAboutWindow: {
            services.open_about_window();
            return success;
        }
        case EngineCommand::PreviewSound: {
            const auto sound = optional_str(params, "sound_type");
            if (!sound) return tl::unexpected(sound.error());
            const auto volume = optional_count(params, "volume");
            if (!volume) return tl::unexpected(volume.error());
            // *volume is the optional and **volume the number in it. optional_count has already
            // refused negative values, so only the upper end is left to check: 100 passes, 101 is
            // refused.
            if (*volume && **volume > kMaxPreviewVolume) {
                return tl::unexpected(invalid_param("volume", "a percentage from 0 to 100"));
            }
            return services.preview_sound(sound->value_or(kDefaultPreviewSound), volume->value_or(kDefaultPreviewVolume));
        }
        case EngineCommand::AddHallucination: {
            const auto phrase = optional_str(params, "phrase");
            if (!phrase) return tl::unexpected(phrase.error());
            return hallucination_filter::add_hallucination(phrase->value_or(""));
        }
        case EngineCommand::CancelLlmPostprocess: return services.llm_cancel.cancel_postprocess();
        case EngineCommand::GetPreviewStatus: {
            // The service name is sent back with the answer, so the caller knows which service the
            // readiness belongs to.
            const std::string service = settings_cache::get_str("service", kDefaultService);
            return Json{{"ready", services.preview_model_ready(service)}, {"service", service}};
        }
        case EngineCommand::GetLastTranscript: {
            const auto text = services.get_last_transcript();
            return Json{{"text", text ? Json(*text) : Json(nullptr)}};
        }
        case EngineCommand::GetDeviceCalibration: {
            const auto device = optional_str(params, "device_name");
            if (!device) return tl::unexpected(device.error());
            const auto calibration = services.get_device_calibration(device->value_or(""));
            // Without a calibration the other members are left out altogether, so a reader of the
            // answer looks at "calibrated" first.
            if (!calibration) return Json{{"calibrated", false}};
            return Json{{"calibrated", true},
                        {"noise_floor_db", finite_or_null(calibration->noise_floor_db)},
                        {"speech_ceiling_db", finite_or_null(calibration->speech_ceiling_db)},
                        {"sample_count", calibration->sample_count}};
        }
        case EngineCommand::TryVoiceCommandMatch: {
            const auto text = optional_str(params, "text");
            if (!text) return tl::unexpected(text.error());
            const auto language = optional_str(params, "language");
            if (!language) return tl::unexpected(language.error());
            return services.try_voice_command_match(text->value_or(""), language->value_or("auto"));
        }
        case EngineCommand::OpenMicrophonePrivacySettings: return services.open_microphone_privacy_settings();
        case EngineCommand::GetGpuStatus: {
            const WhisperGpuStatus status = services.whisper_gpu_status();
            return Json{{"on_gpu", status.on_gpu},
                        {"fallback_reason", status.fallback_reason ? Json(*status.fallback_reason) : Json(nullptr)},
                        {"model", status.model ? Json(*status.model) : Json(nullptr)}};
        }
        // An empty optional means the command is not the router's own. A refused parameter is
        // different: it is an answer holding an error, and it ends the routing.
        default: return std::nullopt;
    }
}

void run_on_blocking_pool(EngineCommand command, std::string_view label, DirectHandler body, const Json& params,
                          Completion done) {
    // The task takes its own copy of params, because the caller's object may be gone by the time
    // the pool runs it.
    runtime::spawn_blocking([command, label, body = std::move(body), params = params, done = std::move(done)] {
        // Only a starting value, as the result type has to hold something; the body's result or
        // one of the catch branches replaces it.
        EngineResult result = tl::unexpected(AppError::engine(""));
        try {
            // The command name is kept per thread, so the scope opened by the router does not
            // reach the pool's thread and a new one is needed here.
            const CommandScope scope(engine_command_name(command));
            result = body(params);
        } catch (const std::exception& e) {
            // An exception becomes an ordinary Engine error, so the caller still gets its answer:
            // a throw in GetHistoryStats reads "history stats task panicked: " followed by the
            // exception's text.
            result = tl::unexpected(AppError::engine(fmt::format("{} task panicked: {}", label, exception_text(e, "brimvale_lib::engine::router"))));
        } catch (...) {
            result = tl::unexpected(AppError::engine(fmt::format("{} task panicked: {}", label, "unknown panic")));
        }
        // Called outside the try block, so an exception from the completion itself is not taken
        // for a failure of the body and cannot lead to a second answer.
        done(std::move(result));
    });
}

}  // namespace

// Lists the commands in enum order. The answer reflects the table at the time of the call, so it
// is meaningful once the handlers have all been added.
std::vector<EngineCommand> engine_commands_not_built(const EngineHandlers& handlers) {
    std::vector<EngineCommand> out;
    for (std::size_t i = 0; i < kEngineCommandCount; ++i) {
        const auto command = static_cast<EngineCommand>(i);
        if (!has_body(handlers, command)) out.push_back(command);
    }
    return out;
}

std::string not_built_message(EngineCommand command) {
    return fmt::format("Engine command '{}' is not available in this build yet", engine_command_name(command));
}

void route_engine_command(const RouterServices& services, EngineCommand command, const Json& params,
                          Completion done) {
    const CommandScope scope(engine_command_name(command));
    // The router's own answers come first, so a table entry for one of these commands is not
    // reached from here. When there is an answer, done runs on the calling thread before this
    // function returns.
    if (auto answer = answer_in_router(services, command, params)) {
        done(std::move(*answer));
        return;
    }
    route_handler_command(services.handlers, command, params, std::move(done));
}

void route_handler_command(const EngineHandlers& handlers, EngineCommand command, const Json& params,
                           Completion done) {
    // Opened again because this function can also be called directly, without route_engine_command
    // around it.
    const CommandScope scope(engine_command_name(command));
    // A copy, not a reference: it may be replaced by the built-in handler, and a direct handler is
    // moved out of it into the pool task. Moving from the table's own entry would leave the
    // command without a usable handler for the next call.
    Handler handler = handlers.find(command);
    if (std::holds_alternative<std::monostate>(handler)) handler = builtin_handler(command);

    // From here on the handler owns the completion and must answer through it, so the router
    // returns without touching done again.
    if (auto* awaited = std::get_if<AwaitedHandler>(&handler)) {
        (*awaited)(params, std::move(done));
        return;
    }
    if (auto* direct = std::get_if<DirectHandler>(&handler)) {
        // GetHistoryStats, for example, has a label and goes to the pool, so this function returns
        // before the answer exists. ListGpus has none and is answered in place below.
        if (const auto label = blocking_pool_label(command)) {
            run_on_blocking_pool(command, *label, std::move(*direct), params, std::move(done));
            return;
        }
        done((*direct)(params));
        return;
    }
    // Reached when neither the table nor the built-in handlers have the command. It still answers,
    // so that the caller is not left waiting.
    done(not_built(command));
}

}  // namespace brimvale::engine::router
