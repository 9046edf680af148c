/*
 * Each command here calls the subsystem that owns the data and shapes the outcome as JSON, or as
 * an AppError when the call fails. register_utility_commands ties the commands to their handlers
 * and captures the backend, history, recorder and hotkey state by reference, so those objects must
 * live as long as the handler table. Parameters reach only the handlers that use them; the others
 * ignore the JSON they are given. The display change stands outside that table: it runs on the
 * blocking pool and answers through a callback.
 */
#include "engine/utility_commands/utility_commands.hpp"

#include "runtime/async_runtime.hpp"
#include "reporting/error_report.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/diagnostics/diagnostics_text.hpp"
#include "engine/diagnostics/feedback.hpp"
#include "engine/diagnostics/performance_stats.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/audio/recording_data.hpp"
#include "engine/hallucination_filter/hallucination_filter.hpp"
#include "engine/router/params.hpp"
#include "engine/router/router.hpp"
#include "text/unicode_text.hpp"
#include "engine/diagnostics/system_info.hpp"
#include "engine/voice_commands/launcher.hpp"
#include "engine/residency/warmup.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

namespace brimvale::engine::utility_commands {
namespace {

namespace fs = std::filesystem;
constexpr auto kLog = "brimvale_lib::engine::utility_commands";

// The path as text for the interface: bytes that are not UTF-8 become U+FFFD.
std::string lossy_path_text(const fs::path& path) {
    // A Linux file name may hold any bytes, while nlohmann's dump throws by default on a string
    // that is not valid UTF-8, so the path is rebuilt character by character before it enters an
    // answer.
    std::string out;
    for (const auto& ch : text::decode(path.string())) text::append_utf8(out, ch.value);
    return out;
}

}  // namespace

AppResult<Json> report_frontend_error(const Json& params) {
    // Every page's error comes through here, whatever its script put in the
    // report: a key whose value is not text counts as missing and takes its
    // default, so a report is filed rather than lost to a refusal.
    const auto text = [&params](const char* key) -> std::optional<std::string> {
        // Checked first, so the lookup below runs on an object only; a null or an array takes the
        // same way out as a missing key.
        if (!params.is_object()) return std::nullopt;
        const auto found = params.find(key);
        if (found == params.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    // With {"code": 7, "message": "x"} the report carries code "js", message "x" and area
    // "frontend". The stack has no default and stays an empty optional, which keeps a missing
    // stack apart from an empty one.
    reporting::report_error(reporting::ErrorReport{
        .source = "frontend",
        .code = text("code").value_or("js"),
        .message = text("message").value_or(""),
        .area = text("area").value_or("frontend"),
        .stack = text("stack"),
    });
    return Json{{"ok", true}};
}

AppResult<Json> open_hallucination_file_at(const std::optional<fs::path>& held,
                                           const std::function<std::optional<fs::path>()>& find_default) {
    // The search runs only when no path is held. A held path whose file is gone ends in the error
    // below and does not fall back to the search.
    const std::optional<fs::path> path = held ? held : find_default();
    if (!path) return tl::unexpected(AppError::engine("Hallucination file not found").with_code(ErrorCode::NotFound));
    std::error_code ec;
    (void)fs::symlink_status(*path, ec);
    // symlink_status looks at the entry itself while exists follows links, so a dangling link
    // passes the first test and fails the second. A path that cannot be examined, for instance for
    // lack of permission on its folder, gets the same NotFound answer as an absent one.
    if (ec || !fs::exists(*path, ec)) {
        return tl::unexpected(AppError::engine(fmt::format("Hallucination file does not exist: {}", path->string()))
                                  .with_code(ErrorCode::NotFound));
    }
    // The desktop gets an absolute path: a relative one depends on its folder.
    const std::string target = fs::absolute(*path, ec).string();
    auto& opener = *platform::current_platform().opener;
    // When absolute fails it leaves `ec` set, and the path is then passed on as it was found. An
    // error from the opener keeps its own text.
    if (auto opened = voice_commands::open_path(opener, ec ? path->string() : target); !opened) {
        return tl::unexpected(AppError::engine(opened.error()));
    }
    // The answer names the path as it was held or found, not the absolute form given to the
    // opener.
    return Json{{"success", true}, {"path", lossy_path_text(*path)}};
}

AppResult<Json> open_hallucination_file() {
    // Copied under the filter's lock, which is released before the search.
    const auto held = hallucination_filter::hallucination_file_path();
    // The search is handed over as a callable so that its cost falls only on calls where the
    // filter holds no path.
    return open_hallucination_file_at(held, [] { return hallucination_filter::find_hallucination_file(); });
}

Json get_audio_level(const audio::Recorder& recorder) {
    // Read once and used for both fields, so the answer cannot pair a measured level with a false
    // flag when recording stops in between.
    const bool recording = recorder.is_recording();
    const float level = recording ? recorder.levels().current_audio_level() : 0.0f;
    // JSON has no form for NaN or infinity, hence the null.
    return {{"level", std::isfinite(level) ? Json(level) : Json(nullptr)}, {"is_recording", recording}};
}

AppResult<Json> open_microphone_privacy_settings() {
    return tl::unexpected(AppError::command(kMicrophonePrivacyUnsupported));
}

Json has_retry_audio(const audio::Recorder& recorder) { return {{"available", recorder.retry_audio().has_value()}}; }

AppResult<Json> get_audio_devices() {
    platform::AudioDevices& audio = *platform::current_platform().audio;
    // Having no default device is not a failure: every entry then gets is_default false and
    // default_device is empty.
    const auto default_name = audio::default_input_device_name(audio);
    auto listed = audio.input_devices();
    if (!listed) {
        // A failed enumeration fails the whole command, whereas a single unreadable name below
        // costs only that one entry.
        return tl::unexpected(AppError::mic_unavailable(fmt::format("Failed to enumerate input devices: {}", listed.error())));
    }
    Json devices = Json::array();
    std::size_t index = 0;
    for (const auto& device : *listed) {
        const std::size_t this_index = index++;  // used up even when the device is left out
        auto name = audio::device_display_name(device);
        if (!name) {
            log::warn(kLog, "Failed to get device name for index {}: {}", this_index, name.error());
            continue;
        }
        Json entry = Json::object();
        entry["name"] = *name;
        // The index is the place in the platform's list, not in the answer: if the second of three
        // devices has no readable name, the entries carry 0 and 2.
        entry["index"] = this_index;
        entry["is_input"] = true;
        entry["is_output"] = false;
        // The default is recognised by its name, so devices that share that name all carry the
        // flag.
        entry["is_default"] = default_name && *default_name == *name;
        entry["sample_rate"] = device.default_format.sample_rate;
        entry["channels"] = device.default_format.channels;
        devices.push_back(std::move(entry));
    }
    const std::string default_text = default_name.value_or("");
    // Logged before `devices` is moved into the answer, which would leave nothing to count;
    // skipped devices are not included.
    log::info(kLog, "Enumerated {} input devices (default: '{}')", devices.size(), default_text);
    return Json{{"devices", std::move(devices)}, {"default_device", default_text}};
}

void handle_display_change_async(residency::ModelBackend& backend, platform::AudioDevices& devices,
                                 audio::InputDeviceMemory& device_memory, residency::ShutdownProbe shutting_down,
                                 JsonDone done) {
    // The probe and the callback move into the task because the caller's copies may be gone by the
    // time it runs. `done` is called on the pool's thread, so it must not rely on the caller's.
    runtime::spawn_blocking([&backend, &devices, &device_memory, shutting_down = std::move(shutting_down),
                             done = std::move(done)] {
        done(engine::residency::handle_display_change(backend, devices, device_memory, shutting_down));
    });
}

void register_utility_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend, history::HistoryDb& history,
                               const audio::Recorder& recorder, const hotkeys::HotkeyState& hotkeys,
                               const voice_commands::VoiceCommandTime& time, RequiredCall<bool()> tray_icon_shown) {
    using router::DirectHandler;
    using router::EngineCommand;

    // The router runs this one on the blocking pool and answers a throw as
    // "system info task panicked: {}".
    handlers.add(EngineCommand::GetSystemInfo,
                 DirectHandler([&history, time, tray_icon_shown = std::move(tray_icon_shown)](const Json&)
                                   -> router::EngineResult {
                     // The tray question is asked on each request, so the answer follows the
                     // present state and not the one at start-up. `time` and the question belong
                     // to the handler, while `history` is only referred to.
                     return diagnostics::collect_system_info(history, time, tray_icon_shown());
                 }));
    // get_performance_stats goes to the blocking pool too; clear_cache runs in
    // the command's own task.
    handlers.add(EngineCommand::GetPerformanceStats, DirectHandler([&backend](const Json&) -> router::EngineResult {
                     return diagnostics::collect_performance_stats(backend);
                 }));
    handlers.add(EngineCommand::ClearCache,
                 DirectHandler([](const Json&) -> router::EngineResult { return diagnostics::clear_cache(); }));
    handlers.add(EngineCommand::GetDiagnosticsBundle,
                 DirectHandler([&backend, &hotkeys](const Json&) -> router::EngineResult {
                     return diagnostics::get_diagnostics_bundle(backend, hotkeys);
                 }));
    handlers.add(EngineCommand::ExportDiagnostics, DirectHandler([&backend, &hotkeys](const Json& p) {
                     return diagnostics::export_diagnostics(backend, hotkeys, p);
                 }));
    handlers.add(EngineCommand::SendFeedback,
                 DirectHandler([&backend, &hotkeys](const Json& p) -> router::EngineResult {
                     return diagnostics::send_feedback(backend, hotkeys, p);
                 }));
    handlers.add(EngineCommand::ReportFrontendError,
                 DirectHandler([](const Json& p) -> router::EngineResult { return report_frontend_error(p); }));
    handlers.add(EngineCommand::OpenHallucinationFile,
                 DirectHandler([](const Json&) { return open_hallucination_file(); }));
    // get_audio_level returns plain Json; the declared return type converts it to the result the
    // router expects.
    handlers.add(EngineCommand::GetAudioLevel, DirectHandler([&recorder](const Json&) -> router::EngineResult {
                     return get_audio_level(recorder);
                 }));
    handlers.add(EngineCommand::HasRetryAudio, DirectHandler([&recorder](const Json&) -> router::EngineResult {
                     return has_retry_audio(recorder);
                 }));
    handlers.add(EngineCommand::GetAudioDevices, DirectHandler([](const Json&) { return get_audio_devices(); }));
    // Refreshing shares the body of the plain listing, as get_audio_devices keeps no list of its
    // own and asks the platform on every call.
    handlers.add(EngineCommand::RefreshAudioDevices,
                 DirectHandler([](const Json&) { return get_audio_devices(); }));
    // cancel_llm_postprocess is answered by the router itself.
}

}  // namespace brimvale::engine::utility_commands
