#include "hotkeys/ptt_tasks.hpp"

#include "app_handle.hpp"
#include "hotkeys/ptt_state.hpp"
#include "log.hpp"

#include <memory>
#include <mutex>

namespace brimvale::hotkeys {
namespace {

constexpr auto kLogTarget = "brimvale_lib::hotkeys::ptt_tasks";

std::mutex g_backend_lock;
std::shared_ptr<const RecordingBackend> g_backend = std::make_shared<RecordingBackend>();

std::shared_ptr<const RecordingBackend> backend() {
    std::lock_guard guard(g_backend_lock);
    return g_backend;
}

AppError not_installed() { return AppError::engine("recording backend not installed"); }

}  // namespace

void install_recording_backend(RecordingBackend b) {
    auto installed = std::make_shared<const RecordingBackend>(std::move(b));
    std::lock_guard guard(g_backend_lock);
    g_backend = std::move(installed);
}

void start_keep_warm() {
    if (auto b = backend(); b->start_keep_warm) b->start_keep_warm();
}

void stop_keep_warm() {
    if (auto b = backend(); b->stop_keep_warm) b->stop_keep_warm();
}

Json start_recording_params(std::int64_t target_hwnd, bool stop_on_release) {
    return Json{{"target_hwnd", target_hwnd}, {"stop_on_release", stop_on_release}};
}

void ptt_start_task(std::int64_t target_hwnd, bool stop_on_release) {
    const auto b = backend();
    const Json params = start_recording_params(target_hwnd, stop_on_release);
    AppResult<Json> result = b->start_recording ? b->start_recording(params) : tl::unexpected(not_installed());
    if (result) return;

    const std::string text = result.error().display();
    log::error(kLogTarget, "start_recording failed: {}", text);
    // The press pre-opened the microphone; nothing will record from it now.
    if (b->stop_keep_warm) b->stop_keep_warm();
    const AppErrorReason reason = result.error().reason();
    if (reason == AppErrorReason::AlreadyRecording) {
        log::warn(kLogTarget, "Recording already active, keeping IS_RECORDING=true");
        return;
    }
    app::emit_event("bv:recording_error", Json{{"error", text}});
    if (reason == AppErrorReason::NoModelLoaded) app::emit_event("bv:model_missing", Json::object());
    set_is_recording(false);
}

void ptt_stop_task() {
    const auto b = backend();
    AppResult<Json> result = b->stop_recording ? b->stop_recording() : tl::unexpected(not_installed());
    if (!result) log::error(kLogTarget, "stop_recording failed: {}", result.error().display());
}

void ptt_cancel_task() {
    const auto b = backend();
    AppResult<Json> result = b->cancel_recording ? b->cancel_recording() : tl::unexpected(not_installed());
    // Cancelling while nothing records is ordinary.
    if (!result) log::debug(kLogTarget, "Cancel hotkey no-op: {}", result.error().display());
}

}  // namespace brimvale::hotkeys
