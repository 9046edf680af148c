/*
 * Rewrites an in-memory settings object step by step, from old keys to their successors, and
 * reports whether a step changed it. The simple steps take an old key out and set the keys that
 * replace it. The LLM steps build on each other: migrate_llm_modes makes the whole list from the
 * old prompt keys and the profiles, then complete_builtin_modes adds the built-in modes an
 * existing list lacks. The last steps repair model names, switch on auto-capitalisation once and
 * write the service and engine that the context calls for.
 */
#include "engine/settings/settings_migrations.hpp"

#include "engine/llm_modes/llm_prompts.hpp"
#include "engine/models/local_llm_catalog.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace brimvale::engine::settings {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kLog = "brimvale_lib::engine::init";

// The built-in LLM modes in the interface language, in their table order.
Json builtin_llm_modes(const std::string& language) {
    return llm_modes::builtin_llm_modes(llm_modes::kBuiltinLlmModeIds, language);
}

// The type test has to come first, because get_ref throws on a value that is not a string.
bool is_builtin_id(const Json& id) {
    return id.is_string() && llm_modes::is_builtin_llm_mode(id.get_ref<const std::string&>());
}

bool is_local_llm_id(const std::string& value) { return models::local_llm_catalog_entry(value) != nullptr; }

// Cuts ASCII whitespace only. Text made of nothing else becomes empty, which both callers treat as
// no prompt at all.
std::string trim(const std::string& text) {
    const auto b = text.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return {};
    const auto e = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(b, e - b + 1);
}

std::string_view bool_text(bool v) { return v ? "true" : "false"; }

// Removes `key` and answers what it held.
std::optional<Json> take(Json& settings, const char* key) {
    auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    // The value is moved out before the erase, which invalidates the iterator.
    Json value = std::move(*it);
    settings.erase(it);
    return value;
}

// A key that is present keeps its value, even a null, so a successor that is already set wins over
// what the old key said.
void fill_missing(Json& settings, const char* key, const Json& value) {
    if (!settings.contains(key)) settings[key] = value;
}

// One built-in id in llm_modes marks the work as done, and the function then leaves everything as
// it is. The list built here starts with the built-in modes, so a second run stops at this test.
bool migrate_llm_modes(const MigrationContext& context, Json& settings) {
    if (const auto it = settings.find("llm_modes"); it != settings.end() && it->is_array() && !it->empty()) {
        for (const auto& mode : *it)
            if (mode.is_object() && mode.contains("id") && is_builtin_id(mode["id"])) return false;
    }
    Json list = builtin_llm_modes(context.language);
    if (const auto prompts = settings.find("llm_mode_prompts"); prompts != settings.end() && prompts->is_object()) {
        for (auto& mode : list) {
            const auto entry = prompts->find(mode.value("id", ""));
            if (entry == prompts->end() || !entry->is_string()) continue;
            // A stored prompt replaces the built-in text only when something is left after
            // trimming; otherwise the mode keeps its default text in the interface language.
            const auto trimmed = trim(entry->get<std::string>());
            if (!trimmed.empty()) mode["prompt"] = trimmed;
        }
    }
    if (const auto custom = settings.find("llm_custom_prompts"); custom != settings.end() && custom->is_array()) {
        for (const auto& p : *custom) {
            if (!p.is_object()) continue;
            const auto id = p.find("id"), name = p.find("name"), prompt = p.find("prompt");
            // A prompt is carried over only when all three fields are strings. These entries
            // follow the built-in modes in their old order.
            if (id == p.end() || name == p.end() || prompt == p.end() || !id->is_string() || !name->is_string() ||
                !prompt->is_string())
                continue;
            list.push_back(Json{{"id", *id}, {"name", *name}, {"prompt", *prompt}, {"builtin", false}});
        }
    }
    // The old mode "custom" pointed to a second key, so it is resolved here to one id: "custom"
    // with llm_active_prompt_id "p7" gives "p7". Without a usable id, or when llm_mode is absent
    // or not a string, the result is "improve"; another string is kept as it stands.
    std::string active = "improve";
    if (const auto m = settings.find("llm_mode"); m != settings.end() && m->is_string()) active = m->get<std::string>();
    if (active == "custom") {
        const auto a = settings.find("llm_active_prompt_id");
        active = (a != settings.end() && a->is_string() && !a->get_ref<const std::string&>().empty()) ? a->get<std::string>()
                                                                                                    : "improve";
    }
    settings["llm_mode"] = active;

    if (auto profiles = settings.find("profiles_list"); profiles != settings.end() && profiles->is_array()) {
        // Slot i belongs to profile i. The second loop reads it to learn whether that profile
        // received a mode of its own; the first loop leaves the slot empty when the profile has no
        // usable custom prompt.
        std::vector<std::optional<std::string>> created(profiles->size());
        std::vector<Json> profile_modes;
        for (std::size_t i = 0; i < profiles->size(); ++i) {
            const Json& profile = (*profiles)[i];
            if (!profile.is_object()) continue;
            const auto llm = profile.find("llm");
            if (llm == profile.end() || !llm->is_object()) continue;
            const auto mode = llm->find("mode");
            const auto prompt = llm->find("custom_prompt");
            if (mode == llm->end() || *mode != "custom" || prompt == llm->end() || !prompt->is_string()) continue;
            const auto trimmed = trim(prompt->get<std::string>());
            if (trimmed.empty()) continue;
            std::string profile_id;
            if (const auto id = profile.find("id"); id != profile.end() && id->is_string()) profile_id = id->get<std::string>();
            // For example, a profile with id "42", name "Work" and the custom prompt " Be brief "
            // yields the mode "profmode-42" named "Work" with the prompt "Be brief", and its
            // llm.mode becomes "profmode-42". A profile without a usable name gives the mode its
            // id as name.
            const std::string mode_id = "profmode-" + profile_id;
            std::string name = mode_id;
            if (const auto n = profile.find("name"); n != profile.end() && n->is_string() && !n->get_ref<const std::string&>().empty())
                name = n->get<std::string>();
            profile_modes.push_back(Json{{"id", mode_id}, {"name", name}, {"prompt", trimmed}, {"builtin", false}});
            created[i] = mode_id;
        }
        for (auto& m : profile_modes) list.push_back(std::move(m));
        for (std::size_t i = 0; i < profiles->size(); ++i) {
            Json& profile = (*profiles)[i];
            if (!profile.is_object()) continue;
            auto llm = profile.find("llm");
            if (llm == profile.end() || !llm->is_object()) continue;
            // The old mode is noted before it is overwritten. custom_prompt is removed from each
            // profile that has an llm object, but only a "custom" mode is redirected; other modes
            // stay.
            const bool was_custom = llm->contains("mode") && (*llm)["mode"] == "custom";
            llm->erase("custom_prompt");
            if (was_custom) (*llm)["mode"] = created[i] ? *created[i] : std::string("improve");
        }
    }

    // Counted before the move, since the log line below can no longer rely on the contents of the
    // list.
    const auto count = list.size();
    settings["llm_modes"] = std::move(list);
    for (const char* key : {"llm_custom_prompt", "llm_active_prompt_id", "llm_custom_prompts", "llm_mode_prompts"})
        settings.erase(key);
    log::info(kLog, "Migrated LLM modes → unified llm_modes ({} entries)", count);
    return true;
}

// Adds the missing built-in modes behind the last entry flagged as built-in, so the user's own
// modes after it stay behind them. Existing entries keep their content and relative order.
bool complete_builtin_modes(const MigrationContext& context, Json& settings) {
    auto it = settings.find("llm_modes");
    if (it == settings.end() || !it->is_array()) return false;
    // Presence is decided by id alone, so an edited built-in mode counts as present and is not
    // added again.
    std::set<std::string> present;
    for (const auto& m : *it)
        if (m.is_object() && m.contains("id") && m["id"].is_string()) present.insert(m["id"].get<std::string>());
    std::vector<Json> missing;
    for (const auto& m : builtin_llm_modes(context.language))
        if (!present.contains(m.value("id", ""))) missing.push_back(m);
    if (missing.empty()) return false;
    // Searched from the end: with [A built-in, B built-in, X own] and C missing, the match at i =
    // 2 sets insert_at to 2 and the result is [A, B, C, X]. With no flagged entry the insertion
    // point stays at the end.
    std::size_t insert_at = it->size();
    for (std::size_t i = it->size(); i > 0; --i) {
        const Json& m = (*it)[i - 1];
        if (m.is_object() && m.contains("builtin") && m["builtin"] == true) {
            insert_at = i;
            break;
        }
    }
    Json rebuilt = Json::array();
    for (std::size_t i = 0; i < it->size(); ++i) {
        if (i == insert_at)
            for (auto& m : missing) rebuilt.push_back(m);
        rebuilt.push_back((*it)[i]);
    }
    // The loop above stops before the index equal to the size, so an insertion at the end, or into
    // an empty list, happens here.
    if (insert_at == it->size())
        for (auto& m : missing) rebuilt.push_back(m);
    *it = std::move(rebuilt);
    return true;
}

}  // namespace

bool run_startup_migrations(const MigrationContext& context, Json& settings) {
    // Writing a string key into an array or a scalar would throw, so anything but an object is
    // left alone.
    if (!settings.is_object()) return false;
    bool changed = false;

    // Use_gpu -> per-library accelerators.
    if (auto v = take(settings, "use_gpu")) {
        // A value that is not a boolean counts as GPU on, which gives "auto" for both
        // accelerators.
        const bool gpu = v->is_boolean() ? v->get<bool>() : true;
        const char* a = gpu ? "auto" : "cpu";
        log::info(kLog, "Migrating use_gpu={} → whisper_accelerator={}, ort_accelerator={}", bool_text(gpu), a, a);
        fill_missing(settings, "whisper_accelerator", a);
        fill_missing(settings, "ort_accelerator", a);
        changed = true;
    }
    // Disable_ssl_verify -> the remote-server switch only.
    if (auto v = take(settings, "disable_ssl_verify")) {
        // Here a value that is not a boolean counts as off, so certificate checks are not disabled
        // by a malformed entry.
        const bool off = v->is_boolean() && v->get<bool>();
        log::info(kLog, "Migrating disable_ssl_verify={} → disable_ssl_remote_server={}, disable_ssl_model_download=false",
                  bool_text(off), bool_text(off));
        // Both successors are overwritten even when present, unlike the accelerator and audio
        // keys, which are only filled in.
        settings["disable_ssl_remote_server"] = off;
        settings["disable_ssl_model_download"] = false;
        changed = true;
    }
    // Audio_feedback_enabled -> per-event flags.
    if (auto v = take(settings, "audio_feedback_enabled")) {
        const bool on = v->is_boolean() && v->get<bool>();
        log::info(kLog, "Migrating audio_feedback_enabled={} → per-event flags (filling missing only)", bool_text(on));
        fill_missing(settings, "audio_feedback_start_enabled", on);
        fill_missing(settings, "audio_feedback_stop_enabled", on);
        changed = true;
    }
    // The old fixed accent colour follows the theme now.
    if (const auto it = settings.find("accent_color"); it != settings.end() && *it == "#3b82f6") {
        log::info(kLog, "Migrating accent_color '#3b82f6' → 'auto' (theme-following default)");
        *it = "auto";
        changed = true;
    }
    // LLM modes: the old single mode becomes the list, and built-in modes
    // that are missing are added.
    if (migrate_llm_modes(context, settings)) changed = true;
    // Must follow migrate_llm_modes: adding built-in ids first would make that step think the list
    // was already migrated and skip the old prompts.
    if (complete_builtin_modes(context, settings)) changed = true;
    // LLM ids that leaked into speech-model settings.
    const std::array<std::pair<const char*, const char*>, 4> leaks = {{{"model_size", "large-v3-turbo"},
                                                                      {"whisper_model", "large-v3-turbo"},
                                                                      {"parakeet_model", ""},
                                                                      {"gigaam_model", "gigaam-v3-int8"}}};
    for (const auto& [key, replacement] : leaks) {
        const auto it = settings.find(key);
        // Only a string found in the local LLM catalogue is replaced; other values stay, including
        // names of unknown speech models.
        if (it == settings.end() || !it->is_string() || !is_local_llm_id(it->get<std::string>())) continue;
        log::warn(kLog, "Scrubbing leaked LLM id '{}' from setting '{}' → '{}'", it->get<std::string>(), key, replacement);
        *it = replacement;
        changed = true;
    }
    // Auto-capitalisation on once.
    if (!(settings.contains(kAutoCapitalizeMigratedKey) && settings[kAutoCapitalizeMigratedKey] == true)) {
        log::info(kLog, "Migrating auto_capitalize_enabled → true (one-time, new default)");
        settings["auto_capitalize_enabled"] = true;
        // The marker is what makes this happen once. With it set to true, a user who turns
        // auto-capitalisation off again keeps that choice at the next start.
        settings[kAutoCapitalizeMigratedKey] = true;
        changed = true;
    }
    // A retired recogniser, and an engine name that no longer resolves.
    if (context.service == "faster-whisper") {
        // The test reads the context, not the settings object, so it follows what init_engine read
        // from the cache.
        settings["service"] = "whisper-cpp";
        changed = true;
    }
    if (context.engine != context.resolved_engine_id) {
        settings["engine"] = context.resolved_engine_id;
        changed = true;
    }
    return changed;
}

}  // namespace brimvale::engine::settings
