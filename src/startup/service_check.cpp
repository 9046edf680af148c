#include "startup/service_check.hpp"

#include "engine/dictation/services.hpp"
#include "log.hpp"
#include "startup/startup_services.hpp"

#include <cstdio>

namespace brimvale::startup {
namespace {

constexpr auto kLogTarget = "brimvale_lib::startup::service_check";

enum Need : bool { Optional = false, Required = true };

// Collects the members of one record under its prefix.
class MemberList {
public:
    MemberList(std::vector<ServiceMember>& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}
    template <typename Member>
    void add(const char* name, Need need, const Member& member) {
        out_.push_back({prefix_ + "." + name, need == Required, static_cast<bool>(member)});
    }

private:
    std::vector<ServiceMember>& out_;
    std::string prefix_;
};

void recording_members(const engine::audio::Services& services, std::vector<ServiceMember>& out) {
    const auto& h = services.recording;
    MemberList m(out, "recording");
    m.add("models.service_model_loaded", Required, h.models.service_model_loaded);
    m.add("models.load_in_progress", Required, h.models.load_in_progress);
    m.add("models.load_elapsed_secs", Required, h.models.load_elapsed_secs);
    m.add("models.reload_service_model", Required, h.models.reload_service_model);
    m.add("models.model_files_installed", Required, h.models.model_files_installed);
    m.add("ptt_is_recording", Required, h.ptt_is_recording);
    m.add("benchmark_running", Required, h.benchmark_running);
    m.add("begin_profile_override", Required, h.begin_profile_override);
    m.add("mute_system_audio", Required, h.mute_system_audio);
    m.add("unmute_system_audio", Required, h.unmute_system_audio);
    m.add("pause_media", Required, h.pause_media);
    m.add("resume_paused_media", Required, h.resume_paused_media);
    m.add("play_start_sound", Required, h.play_start_sound);
    m.add("play_stop_sound", Required, h.play_stop_sound);
    m.add("stop_keep_warm", Required, h.stop_keep_warm);
    m.add("take_keep_warm_preroll", Required, h.take_keep_warm_preroll);
    m.add("arm_live_preview", Required, h.arm_live_preview);
}

void processing_members(const engine::audio::Services& services, std::vector<ServiceMember>& out) {
    MemberList m(out, "processing");
    m.add("start_save", Required, services.start_save);
}

void transcription_members(const engine::audio::Services& services, std::vector<ServiceMember>& out) {
    const auto& s = services.transcription;
    MemberList m(out, "transcription");
    // Empty means the built-in local dispatch and model reload.
    m.add("transcribe_with_service", Optional, s.transcribe_with_service);
    m.add("reload_service_model", Optional, s.reload_service_model);
}

void delivery_members(const engine::audio::Services& services, std::vector<ServiceMember>& out) {
    const auto& s = services.delivery;
    MemberList m(out, "delivery");
    m.add("voice_commands", Required, s.voice_commands);
    m.add("llm", Required, s.llm);
    m.add("watched_process_running", Required, s.watched_process_running);
    // Empty: the platform's window system and the insertion module's own trigger.
    m.add("target_window_title", Optional, s.target_window_title);
    m.add("run_insertion", Optional, s.run_insertion);
}

void lifecycle_members(std::vector<ServiceMember>& out) {
    const auto s = startup_services();
    MemberList m(out, "lifecycle");
    m.add("start_display_monitor", Required, s.start_display_monitor);
    m.add("start_hang_watchdog", Required, s.start_hang_watchdog);
    m.add("start_fullscreen_monitor", Required, s.start_fullscreen_monitor);
    m.add("build_tray", Required, s.build_tray);
    m.add("reconcile_admin_autostart", Required, s.reconcile_admin_autostart);
    m.add("start_tray_refresh", Required, s.start_tray_refresh);
    m.add("on_recording_state_event", Required, s.on_recording_state_event);
    m.add("register_global_shortcut", Optional, s.register_global_shortcut);
    m.add("on_toggle_window_shortcut", Optional, s.on_toggle_window_shortcut);
    m.add("setup_global_shortcuts", Required, s.setup_global_shortcuts);
    // Empty: the push-to-talk poller with the engine's own readiness.
    m.add("start_hotkey_listener", Optional, s.start_hotkey_listener);
    m.add("cleanup_hotkeys", Required, s.cleanup_hotkeys);
    m.add("drop_voice_command_cache", Required, s.drop_voice_command_cache);
    m.add("close_audit_log", Required, s.close_audit_log);
    m.add("warmup_audio_device", Required, s.warmup_audio_device);
    m.add("verify_installed_models", Required, s.verify_installed_models);
    m.add("cleanup_logs", Required, s.cleanup_logs);
    m.add("flush_panic_spool", Required, s.flush_panic_spool);
    m.add("cleanup_display_monitor", Required, s.cleanup_display_monitor);
    m.add("unmute_system_audio", Required, s.unmute_system_audio);
}

}  // namespace

std::vector<ServiceMember> service_members(const engine::audio::Services& services) {
    std::vector<ServiceMember> out;
    recording_members(services, out);
    processing_members(services, out);
    transcription_members(services, out);
    delivery_members(services, out);
    lifecycle_members(out);
    return out;
}

tl::expected<void, std::string> check_required_services(const engine::audio::Services& services) {
    std::string missing;
    for (const auto& member : service_members(services)) {
        if (!member.required || member.wired) continue;
        missing += missing.empty() ? member.name : ", " + member.name;
    }
    if (missing.empty()) return {};
    return tl::unexpected("Required services are not wired: " + missing);
}

bool services_ready_for_startup(const engine::audio::Services& services, bool automated_run) {
    const auto checked = check_required_services(services);
    if (checked) return true;
    if (automated_run) {
        std::fprintf(stderr, "Error starting Brimvale: %s\n", checked.error().c_str());
        return false;
    }
    log::error(kLogTarget, "{}", checked.error());
    return true;
}

}  // namespace brimvale::startup
