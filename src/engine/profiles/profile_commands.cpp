/*
 * Answers the profile editor's commands for the router. Quick lookups are direct handlers that
 * return their result, while the settings write and the listing of windows and programs run on the
 * blocking pool and answer through `done`. A new active profile is checked against the cached
 * list, written to the settings file and reloaded into the cache before the change is announced.
 * Exceptions from the write or the listing become error answers.
 */
#include "engine/profiles/profile_commands.hpp"

#include "errors/exception_text.hpp"
#include "app/app_handle.hpp"
#include "runtime/async_runtime.hpp"
#include "engine/profiles/capturable_targets.hpp"
#include "engine/profiles/profiles.hpp"
#include "engine/router/params.hpp"
#include "engine/router/router.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace brimvale::engine::profiles {
namespace {

using router::EngineCommand;
using router::EngineResult;

constexpr auto kProfileChanged = "bv:profile_changed";

// Reads the cache, not the file, so a new active id shows up here once write_active_profile_id has
// reloaded it.
EngineResult list_profiles(const Json&) {
    return Json{{"enabled", settings_cache::get_bool("profiles_enabled", false)},
                {"active_id", settings_cache::get_str("profiles_active_id", "")},
                {"profiles", settings_cache::get_or_null("profiles_list")}};
}

EngineResult get_effective_profile(const Json&) {
    // Tested before resolving, so a pinned id has no effect while profiles are off. The answer is
    // the same as when no profile applies; list_profiles is where `enabled` can be told apart.
    if (!settings_cache::get_bool("profiles_enabled", false)) return no_profile_payload();
    auto effective = resolve_effective_profile();
    if (!effective) return no_profile_payload();
    const Profile& p = effective->profile;
    return Json{{"id", p.id},
                {"name", p.name},
                {"source", source_name(effective->source)},
                {"override_asr", p.override_asr},
                {"service", p.service},
                {"model", p.model},
                {"transcribe_language", p.transcribe_language},
                {"llm_enabled", p.llm.enabled},
                {"llm_mode", p.llm.mode}};
}

// Awaited: the profile is looked up on the router's worker, the write runs
// on the blocking pool and answers from there.
void set_active_profile(const Json& params, router::Completion done) {
    const auto id_param = router::optional_str(params, "id");
    if (!id_param) {
        done(tl::unexpected(id_param.error()));
        return;
    }
    // A missing id counts as empty, which unpins: the lookup is skipped and the no-profile payload
    // stays.
    const std::string id = id_param->value_or("");
    Json payload = no_profile_payload();
    if (!id.empty()) {
        const auto profiles = parse_profiles(settings_cache::get_or_null("profiles_list"));
        auto found = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == id; });
        // An unknown id is refused before the write is queued, so the settings file keeps its
        // previous value.
        if (found == profiles.end()) {
            done(tl::unexpected(AppError::command(fmt::format("Unknown profile id: {}", id))));
            return;
        }
        // The fields are copied because `profiles` is local and gone by the time the pool task
        // uses the payload.
        payload = Json{{"id", found->id}, {"name", found->name}, {"source", "pinned"}};
    }
    // Everything is captured by value since the task can outlive this call. `done` is moved in, so
    // the early answers above must come first.
    runtime::spawn_blocking([id, payload = std::move(payload), done = std::move(done)] {
        AppResult<bool> written = tl::unexpected(AppError::settings(""));
        // An exception leaving the task here would skip `done` and leave the command unanswered,
        // so both kinds of throw are turned into a settings error.
        try {
            written = write_active_profile_id(id);
        } catch (const std::exception& e) {
            written = tl::unexpected(AppError::settings(fmt::format("set_active_profile write task panicked: {}", exception_text(e, "brimvale_lib::engine::profiles"))));
        } catch (...) {
            written = tl::unexpected(AppError::settings("set_active_profile write task panicked: unknown panic"));
        }
        if (!written) {
            done(tl::unexpected(written.error()));
            return;
        }
        // Sent after the write and the cache reload have succeeded, so a listener that reacts by
        // asking for the profiles finds the new id. A failed write emits nothing.
        app::emit_event(kProfileChanged, payload);
        done(payload);
    });
}

void list_capturable_targets(const Json&, router::Completion done) {
    runtime::spawn_blocking([done = std::move(done)] {
        // A starting value only; either the listing or one of the catch branches replaces it.
        EngineResult answer = tl::unexpected(AppError::command(""));
        try {
            answer = capturable_targets_json(list_capturable_targets_blocking());
        } catch (const std::exception& e) {
            answer = tl::unexpected(AppError::command(fmt::format("capturable enumeration task panicked: {}", exception_text(e, "brimvale_lib::engine::profiles"))));
        } catch (...) {
            answer = tl::unexpected(AppError::command("capturable enumeration task panicked: unknown panic"));
        }
        // The single exit for success and failure, so the listing is answered once.
        done(std::move(answer));
    });
}

EngineResult capture_foreground(const Json&) {
    auto exe = capture_foreground_exe();
    return Json{{"exe", exe ? Json(*exe) : Json(nullptr)}};
}

}  // namespace

AppResult<bool> write_active_profile_id(const std::string& id) {
    // Taken before the read and held until the return, so reading, changing and writing form one
    // step. Taken later, a change made by another holder after the read would be overwritten.
    settings_cache::SettingsFileHold hold;
    auto text = settings_cache::read_settings_json();
    if (!text) return tl::unexpected(text.error());
    auto settings = settings_json::parse(*text);
    if (!settings) return tl::unexpected(AppError::settings(fmt::format("Failed to parse settings: {}", settings.error())));
    // Indexing by key would throw on an array or a number, and would silently turn a null document
    // into an object.
    if (!settings->is_object()) return tl::unexpected(AppError::settings("Settings is not a JSON object"));
    (*settings)["profiles_active_id"] = id;
    // Stamped as our own write: the settings-file watcher ignores it.
    if (auto written = settings_cache::write_settings_atomic(settings_cache::settings_path(), *settings, true);
        !written) {
        return tl::unexpected(written.error());
    }
    // The watcher ignores this write, so the cache has to be refreshed here. On a failed write
    // this line is not reached and the cache keeps the old id.
    settings_cache::reload_settings_cache();
    return true;
}

void register_profile_commands(router::EngineHandlers& handlers) {
    // The wrapper must fit the function: direct handlers return their result, awaited ones receive
    // a completion. The two that do blocking work are awaited, which keeps it off the router's
    // worker.
    handlers.add(EngineCommand::ListProfiles, router::DirectHandler(list_profiles));
    handlers.add(EngineCommand::GetEffectiveProfile, router::DirectHandler(get_effective_profile));
    handlers.add(EngineCommand::SetActiveProfile, router::AwaitedHandler(set_active_profile));
    handlers.add(EngineCommand::ListCapturableTargets,
                 router::AwaitedHandler(list_capturable_targets));
    handlers.add(EngineCommand::CaptureForegroundExe, router::DirectHandler(capture_foreground));
}

}  // namespace brimvale::engine::profiles
