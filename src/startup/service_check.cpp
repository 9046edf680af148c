#include "startup/service_check.hpp"

#include "engine/dictation/services.hpp"
#include "log.hpp"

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

}  // namespace

std::vector<ServiceMember> service_members(const engine::audio::Services& services) {
    std::vector<ServiceMember> out;
    recording_members(services, out);
    processing_members(services, out);
    transcription_members(services, out);
    delivery_members(services, out);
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
