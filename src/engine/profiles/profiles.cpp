/*
 * Reads profiles out of the `profiles_list` setting, decides which one applies now and translates
 * it into setting overrides. The resolver without parameters collects its inputs from the settings
 * cache and the platform's foreground window, then passes them to the overload that decides from
 * its arguments alone. Exe names are lower-cased while parsing and again when resolving, so the
 * match itself is a plain equality test. No state is kept between calls, and the override list is
 * only built here; laying it over the settings is left to the caller.
 */
#include "engine/profiles/profiles.hpp"

#include "engine/inference/engine_state.hpp"
#include "service/service.hpp"
#include "text/unicode_text.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"

#include <filesystem>

namespace brimvale::engine::profiles {
namespace {

// A missing key, null or any other non-string type gives the fallback, but an empty string counts
// as present. So a profile with "transcribe_language": "" keeps it empty and overrides no
// language, while one without the key gets "auto", which is an override.
std::string string_or(const Json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

bool bool_or(const Json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<Profile> parse_profile(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    Profile p;
    p.id = string_or(element, "id", "");
    // An empty pinned id means that nothing is pinned, so a profile without an id could not be
    // told apart by pinning.
    if (p.id.empty()) return std::nullopt;
    p.name = string_or(element, "name", "");
    p.enabled = bool_or(element, "enabled", false);
    if (auto it = element.find("match_exes"); it != element.end() && it->is_array()) {
        for (const auto& exe : *it) {
            // Folding the case here lets the resolver compare with ==: "Editor.EXE" is stored as
            // "editor.exe". An entry that is not a string is skipped without losing the rest of
            // the profile.
            if (exe.is_string()) p.match_exes.push_back(text::to_lower(exe.get<std::string>()));
        }
    }
    p.override_asr = bool_or(element, "override_asr", false);
    p.service = string_or(element, "service", "");
    p.model = string_or(element, "model", "");
    p.transcribe_language = string_or(element, "transcribe_language", "auto");
    if (auto it = element.find("llm"); it != element.end() && it->is_object()) {
        p.llm.enabled = bool_or(*it, "enabled", false);
        p.llm.mode = string_or(*it, "mode", "improve");
        p.llm.translate_target = string_or(*it, "translate_target", "");
    }
    return p;
}

// The per-engine model key of a local service; nothing for the others.
const char* engine_model_key(const std::string& service) {
    // The returned pointer refers to a string literal, so it stays valid after the call. Null
    // tells build_profile_overrides that `model_size` is the only model key to write.
    switch (service::parse(service)) {
        case service::Service::WhisperCpp: return "whisper_model";
        case service::Service::Parakeet: return "parakeet_model";
        case service::Service::GigaAM: return "gigaam_model";
        case service::Service::OpenAI:
        case service::Service::Yandex:
        case service::Service::RemoteServer:
        case service::Service::Unknown: break;
    }
    return nullptr;
}

}  // namespace

std::string_view source_name(ProfileSource source) {
    return source == ProfileSource::Pinned ? "pinned" : "matched";
}

std::vector<Profile> parse_profiles(const Json& list) {
    std::vector<Profile> out;
    if (!list.is_array()) return out;
    for (const auto& element : list) {
        if (auto p = parse_profile(element)) out.push_back(std::move(*p));
    }
    return out;
}

std::optional<EffectiveProfile> resolve_effective_profile(const std::vector<Profile>& profiles,
                                                          const std::string& pinned_id,
                                                          const std::optional<std::string>& foreground_exe) {
    // A pinned id that is unknown or belongs to a disabled profile does not end the search; the
    // foreground match below still gets its turn.
    if (!pinned_id.empty()) {
        for (const auto& p : profiles) {
            if (p.id == pinned_id && p.enabled) return EffectiveProfile{p, ProfileSource::Pinned};
        }
    }
    if (foreground_exe) {
        const std::string exe = text::to_lower(*foreground_exe);
        for (const auto& p : profiles) {
            // The first enabled match in list order wins, so reordering the list changes the
            // result when two profiles name the same program.
            if (!p.enabled) continue;
            for (const auto& m : p.match_exes) {
                if (m == exe) return EffectiveProfile{p, ProfileSource::Matched};
            }
        }
    }
    return std::nullopt;
}

std::optional<EffectiveProfile> resolve_effective_profile() {
    const auto profiles = parse_profiles(settings_cache::get_or_null("profiles_list"));
    const std::string pinned = settings_cache::get_str("profiles_active_id", "");
    // The foreground program only matters when some profile could match it.
    if (profiles.empty()) return std::nullopt;
    // An unreadable foreground program passes nullopt, which rules out a match but still lets a
    // pinned profile apply.
    return resolve_effective_profile(profiles, pinned, foreground_exe_name());
}

// Valid characters are copied by their byte range and invalid ones replaced, so to_lower receives
// well-formed UTF-8. For example, "/opt/Tools/Editor" becomes "editor".
std::string exe_file_name(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    std::string text;
    for (const auto& ch : text::decode(name)) {
        if (ch.valid) {
            text.append(name, ch.offset, ch.length);
        } else {
            text::append_utf8(text, U'\uFFFD');
        }
    }
    return text::to_lower(text);
}

std::optional<std::string> foreground_exe_name() {
    auto& platform = platform::current_platform();
    auto window = platform.windows->foreground();
    // A window handle of 0, like a process id of 0 below, is treated the same as no answer.
    if (!window || *window == 0) return std::nullopt;
    auto info = platform.windows->window_info(*window);
    if (!info || !info->pid || *info->pid == 0) return std::nullopt;
    auto exe = platform.processes->exe_path(*info->pid);
    if (!exe) return std::nullopt;
    return exe_file_name(exe->string());
}

OverrideList build_profile_overrides(const Profile& p) {
    OverrideList out;
    if (p.override_asr) {
        // An empty service is no choice of recogniser: overriding `service`
        // with it would leave the dictation without one.
        if (!p.service.empty()) {
            out.emplace_back("service", p.service);
            // `engine` is derived from the same service, so the two overrides cannot disagree.
            out.emplace_back("engine", std::string(inference::engine_id(inference::engine_kind_for_service(p.service))));
        }
        if (!p.model.empty()) {
            out.emplace_back("model_size", p.model);
            // A local service gets its model under two keys: a Parakeet profile writes both
            // `model_size` and `parakeet_model`.
            if (const char* key = engine_model_key(p.service)) out.emplace_back(key, p.model);
        }
        if (!p.transcribe_language.empty()) out.emplace_back("transcribe_language", p.transcribe_language);
    }
    if (p.llm.enabled) {
        out.emplace_back("llm_mode", p.llm.mode);
    } else {
        // A profile whose LLM part is off switches automatic post-processing off for the
        // dictation; one whose LLM part is on sets the mode only and leaves `llm_auto_postprocess`
        // as it was.
        out.emplace_back("llm_auto_postprocess", false);
    }
    if (!p.llm.translate_target.empty()) {
        // An empty target adds no override, so the user's own setting stays; "none" overrides it
        // with an empty string.
        out.emplace_back("translate_target_language",
                         p.llm.translate_target == "none" ? std::string() : p.llm.translate_target);
    }
    return out;
}

Json no_profile_payload() { return Json{{"id", nullptr}, {"name", nullptr}, {"source", "none"}}; }

Json profile_payload(const EffectiveProfile& e) {
    return Json{{"id", e.profile.id}, {"name", e.profile.name}, {"source", source_name(e.source)}};
}

}  // namespace brimvale::engine::profiles
