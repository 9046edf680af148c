/*
 * Answers the settings commands: reading, writing, resetting, exporting and importing settings,
 * and reading a text file for the page. Writes pass through locked_write one at a time; set, bulk
 * update and import check their input before it, and send change events and run any reactions
 * after it. Settings reads do not take that lock, and they mask secrets before they answer.
 * register_settings_commands ties this together: reads and the export become direct handlers,
 * while the four writes that take the lock run on the blocking pool.
 */
#include "engine/settings/settings_commands.hpp"

#include "errors/exception_text.hpp"
#include "runtime/async_runtime.hpp"
#include "file_access/file_guards.hpp"
#include "file_access/path_validation.hpp"
#include "credentials/credential_store.hpp"
#include "engine/router/params.hpp"
#include "engine/router/router.hpp"
#include "engine/settings/model_sync.hpp"
#include "engine/settings/settings_reactions.hpp"
#include "engine/settings/settings_schema.hpp"
#include "engine/settings/value_repair.hpp"
#include "engine/settings/settings_migrations.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_events.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"
#include "settings/url_credentials.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <functional>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

namespace brimvale::engine::settings {
namespace {

namespace fs = std::filesystem;
using router::param_str;

constexpr auto kLog = "brimvale_lib::engine::settings";
constexpr auto kDefaultsLog = "brimvale_lib::engine::settings::defaults";
// Whole KiB for the messages, rounded down like the sizes printed beside it: 2047 / 1024 gives 1.
constexpr std::uint64_t kLimitKiB = kImportLimitBytes / 1024;

// The settings update lock: one holder at a time, waiters served in arrival order
// (a ticket lock), so a burst of writes from the interface lands in the order
// it was sent.
class UpdateLock {
public:
    // The first caller draws ticket 0 while serving_ is 0 and enters at once; a second draws 1 and
    // sleeps until unlock raises serving_ to 1. The lock is not recursive: a holder that calls it
    // again waits for a ticket that only its own unlock could reach.
    void lock() {
        std::unique_lock hold(m_);
        const std::uint64_t ticket = next_++;
        cv_.wait(hold, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard hold(m_);
            ++serving_;
        }
        // Each waiter waits for its own ticket, so all are woken: a single wake-up could reach one
        // whose turn has not come, and the right one would sleep on.
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // The ticket for the next arrival; serving_ is the ticket allowed in. Both change only under
    // m_, and the lock is free when they are equal.
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// A function-local static, built on first use and shared by every caller in the process.
UpdateLock& settings_update_lock() {
    static UpdateLock lock;
    return lock;
}

// Runs `body` under the settings update lock. A body that throws (the blocking
// task ended without a result) gives "settings task panicked: {}".
template <typename Body>
auto locked_write(Body&& body) -> decltype(body()) {
    // Held until the function returns, so it also covers turning an exception into an error. The
    // guard releases the lock on each path out, and a failed body cannot block the writes queued
    // behind it.
    std::lock_guard hold(settings_update_lock());
    try {
        return body();
    } catch (const std::exception& e) {
        return tl::unexpected(AppError::settings(fmt::format("settings task panicked: {}", exception_text(e, kLog))));
    } catch (...) {
        return tl::unexpected(AppError::settings("settings task panicked: unknown failure"));
    }
}

AppError missing(const char* name) { return AppError::command(fmt::format("Missing '{}' parameter", name)); }

// `parse_message` is a format string with one "{}" for the reason. Being a run-time value, it is
// not checked at compile time, so a caller must keep that placeholder. A successful result is
// always a JSON object.
AppResult<Json> read_settings_value(const char* parse_message) {
    auto text = settings_cache::read_settings_json_locked();
    if (!text) return tl::unexpected(text.error());
    auto parsed = settings_json::parse(*text);
    if (!parsed) return tl::unexpected(AppError::settings(fmt::format(fmt::runtime(parse_message), parsed.error())));
    if (!parsed->is_object()) {
        return tl::unexpected(
            AppError::settings(fmt::format(fmt::runtime(parse_message), "it does not hold a JSON object")));
    }
    return std::move(*parsed);
}

// Two keys come out as ["a", "b"], an empty list as [].
std::string quoted_list(const std::vector<std::string>& keys) {
    std::vector<std::string> quoted;
    for (const auto& k : keys) quoted.push_back(settings_json::quoted(k));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// The file's size in bytes; nothing when the query fails.
std::optional<std::uint64_t> size_of(const fs::path& path) {
    // The error code overload reports a failure instead of throwing.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

}  // namespace

// Repairs, keyring values and masks go into the copy that is answered; nothing is written back to
// the file.
AppResult<Json> get_settings(const Json&) {
    auto value = read_settings_value("Failed to parse settings.json: {}");
    if (!value) return value;
    repair_settings_values(*value);
    if (value->is_object()) {
        std::vector<std::string> read_errors;
        for (const auto key_view : keyring::kSecretSettingKeys) {
            const std::string key(key_view);
            // A non-empty secret in the file wins over the keyring, which is then not asked for
            // that key.
            if (auto it = value->find(key); it != value->end() && it->is_string() && !it->get<std::string>().empty())
                continue;
            auto stored = keyring::keyring_read(key);
            if (!stored) {
                keyring::log_keyring_read_failure(kLog, "get_settings", key, stored.error());
                // One unreadable key does not fail the command. Its name is collected, and the
                // answer gains `_keyring_read_errors`, so the page can tell a failed read from a
                // key that was never set.
                read_errors.push_back(key);
            } else if (*stored && !(*stored)->empty()) {
                (*value)[key] = **stored;
            }
        }
        if (!read_errors.empty()) (*value)["_keyring_read_errors"] = read_errors;
    }
    // Must come after the loop, which puts secrets from the keyring into the value in clear.
    keyring::mask_secret_settings(*value);
    return value;
}

AppResult<Json> get_setting(const Json& params) {
    const auto key = param_str(params, "key");
    if (!key) return tl::unexpected(missing("key"));
    auto value = read_settings_value("Failed to parse settings.json: {}");
    if (!value) return value;
    repair_settings_values(*value);
    // A key the file does not hold stays null and is no error.
    Json member = nullptr;
    if (value->is_object()) {
        if (auto it = value->find(*key); it != value->end()) member = *it;
    }
    // The member passed along comes from the file alone; this function does not query the keyring
    // itself.
    if (keyring::is_secret_setting_key(*key)) return keyring::secret_member_for_display(*key, member);
    return url_credentials::shown_setting_value(*key, member);
}

// Works in a fixed order: validate, write under the lock, send events, react. A refused value
// therefore changes nothing, and listeners hear only of values that have been written.
AppResult<Json> set_setting(const ReactionHooks& hooks, const Json& params) {
    const auto key = param_str(params, "key");
    if (!key) return tl::unexpected(missing("key"));
    const Json* value = router::param(params, "value");
    if (!value) return tl::unexpected(missing("value"));

    if (auto valid = validate_setting_update(*key, *value); !valid) return tl::unexpected(valid.error());
    std::string gpu_previous;
    // Read before the write, while the old device can still be seen, and passed to the reaction
    // afterwards. For other keys it stays empty.
    if (*key == "gpu_device") gpu_previous = settings_cache::get_str("gpu_device", "auto");

    auto outcome = locked_write([&] { return keyring::write_setting_with_secrets(*key, *value); });
    if (!outcome) return tl::unexpected(outcome.error());
    // A skipped write still answers success, but sends no event and runs no reaction.
    if (outcome->skipped) return Json{{"success", true}, {"key", *key}, {"skipped", "masked_or_empty"}};

    if (outcome->plaintext_fallback) keyring::emit_keyring_unavailable();
    // The event takes the value from the request, so a secret has to be masked here before it
    // leaves.
    settings_cache::emit_setting_changed(
        *key, keyring::is_secret_setting_key(*key) ? keyring::mask_secret_value(*value) : *value);
    // Changing one setting can move others along with it, such as model_size; each of those gets
    // an event of its own.
    if (outcome->model_size_change) settings_cache::emit_setting_changed("model_size", *outcome->model_size_change);
    for (const auto& [name, changed] : outcome->extra_changes) settings_cache::emit_setting_changed(name, changed);

    // Runs after the lock is released, so a slow reaction does not hold up queued writes. Its
    // failure becomes the command's answer, but the setting stays written.
    if (auto reacted = react_to_setting(hooks, *key, gpu_previous); !reacted) return tl::unexpected(reacted.error());
    log::info(kLog, "Setting '{}' updated", *key);
    return Json{{"success", true},
                {"key", *key},
                {"synced_model", outcome->model_size_change ? Json(*outcome->model_size_change) : Json(nullptr)}};
}

AppResult<Json> bulk_update_settings(const ReactionHooks& hooks, const Json& params) {
    const Json* updates = router::param(params, "updates");
    // "settings" is tried only when "updates" is absent. An "updates" of the wrong type is refused
    // and not replaced by the other name.
    if (!updates) updates = router::param(params, "settings");
    if (!updates || !updates->is_object()) {
        return tl::unexpected(AppError::command("Missing 'updates' object in bulk_update_settings"));
    }
    // An empty batch ends here, without taking the lock or sending an event.
    if (updates->empty()) return Json{{"success", true}, {"applied", Json::array()}};

    // The batch is checked as a whole before the write, so one refused entry keeps all the others
    // out too.
    if (auto valid = validate_settings_batch(*updates); !valid) return tl::unexpected(valid.error());
    std::string gpu_previous;
    if (updates->contains("gpu_device")) gpu_previous = settings_cache::get_str("gpu_device", "auto");

    auto outcome = locked_write([&] { return keyring::write_settings_batch_with_secrets(*updates); });
    if (!outcome) return tl::unexpected(outcome.error());

    if (outcome->plaintext_fallback) keyring::emit_keyring_unavailable();
    settings_cache::emit_settings_bulk_changed(outcome->applied);
    // The last argument tells the reactions that the write also moved model_size, which `updates`
    // itself need not show.
    if (auto reacted = react_to_batch(hooks, *updates, gpu_previous, outcome->model_size_change.has_value()); !reacted) {
        return tl::unexpected(reacted.error());
    }
    log::info(kLog, "Bulk update applied {} settings: [{}]", outcome->changed_keys.size(),
              fmt::join(outcome->changed_keys, ", "));
    return Json{{"success", true},
                {"applied", outcome->changed_keys},
                {"synced_model", outcome->model_size_change ? Json(*outcome->model_size_change) : Json(nullptr)}};
}

// Takes no reaction hooks: listeners learn of the reset from one event for all settings.
AppResult<Json> reset_settings(const Json&) {
    auto reset = locked_write([] { return keyring::reset_settings_to_defaults(); });
    if (!reset) return tl::unexpected(reset.error());
    settings_cache::emit_all_settings_changed();
    log::info(kDefaultsLog, "Settings reset to defaults");
    return Json{{"status", "ok"}};
}

AppResult<Json> export_settings(const Json& params) {
    const auto path = param_str(params, "path");
    if (!path) return tl::unexpected(missing("path"));
    // The intake checked the path already; checking again gives the canonical
    // form, so the file written is the one that was vetted.
    auto target = file_access::open_write_target(*path);
    if (!target) return tl::unexpected(target.error());
    auto value = read_settings_value("Failed to parse settings: {}");
    if (!value) return value;
    // Works on the copy read above, so blanking and masking leave the stored settings untouched.
    if (value->is_object()) {
        for (const auto key_view : keyring::kSecretSettingKeys) {
            const std::string key(key_view);
            // The key stays in the export with an empty string; absent keys and non-strings are
            // left as they are.
            if (auto it = value->find(key); it != value->end() && it->is_string() && !it->get<std::string>().empty())
                *it = "";
        }
        url_credentials::mask_url_settings(*value);
    }
    // Writes to the path from open_write_target together with the folder it holds, not to the text
    // of the request.
    if (auto written = settings_cache::write_settings_atomic(target->path, *value, false, target->folder.get());
        !written) {
        return tl::unexpected(written.error());
    }
    log::info(kLog, "Settings exported to {} (API keys masked)", *path);
    return Json{{"status", "ok"}, {"path", *path}};
}

// Merges an import into the stored settings and returns the keys it left out. import_settings
// calls it under the update lock. `properties` lists the keys that count as known; if it is not an
// object, every key is skipped.
AppResult<std::vector<std::string>> merge_imported_settings(const Json& imported, const Json& properties) {
    // Covers the span from read to write, so the file that is written builds on the text read
    // here.
    settings_cache::SettingsFileHold hold;
    auto text = settings_cache::read_settings_json();
    if (!text) return tl::unexpected(text.error());
    auto parsed = settings_json::parse(*text);
    if (!parsed) return tl::unexpected(AppError::settings(fmt::format("Failed to parse current settings: {}", parsed.error())));
    if (!parsed->is_object()) {
        return tl::unexpected(AppError::settings("Failed to parse current settings: it does not hold a JSON object"));
    }
    Json current = std::move(*parsed);

    std::vector<std::string> skipped;
    std::string old_provider;
    if (current.is_object()) {
        // Taken before the loop, which may overwrite llm_provider. Read afterwards, old and new
        // would be equal and sync_llm_provider_settings would do nothing.
        if (auto p = current.find("llm_provider"); p != current.end() && p->is_string()) old_provider = *p;
        if (imported.is_object()) {
            for (auto it = imported.begin(); it != imported.end(); ++it) {
                const bool known = properties.is_object() && properties.contains(it.key());
                // A secret key is skipped even when it is a known setting.
                if (keyring::is_secret_setting_key(it.key()) || !known) {
                    skipped.push_back(it.key());
                    continue;
                }
                // An exported file holds URL settings masked: keep the stored credentials.
                current[it.key()] =
                    url_credentials::stored_setting_value(it.key(), it.value(), current.value(it.key(), Json(nullptr)));
            }
        }
    }
    if (imported.is_object()) {
        // Runs on the merged settings, so an imported model_size is already in place. If the file
        // names only a Parakeet service while model_size is "large-v3-turbo", that id is filed
        // under whisper_model and a Parakeet id takes its place; an imported Parakeet id would
        // stay.
        if (auto s = imported.find("service"); s != imported.end() && s->is_string()) {
            sync_model_for_service(current, s->get<std::string>());
        }
        // A file that brings its own llm_model keeps it. Syncing then would replace it with the
        // one remembered for the provider.
        if (auto p = imported.find("llm_provider");
            p != imported.end() && p->is_string() && !imported.contains("llm_model")) {
            sync_llm_provider_settings(current, old_provider, p->get<std::string>());
        }
    }
    if (auto written = settings_cache::write_settings_atomic(settings_cache::settings_path(), current, true); !written) {
        return tl::unexpected(written.error());
    }
    // Comes after the write, so the cache picks up the merged settings. A failed write returns
    // above and leaves the cache alone.
    settings_cache::reload_settings_cache();
    return skipped;
}

// Everything that can refuse the file happens before the lock is taken: path, kind, size, syntax
// and schema. A refused import thus neither delays other writes nor changes a setting.
AppResult<Json> import_settings(const ReactionHooks& hooks, const Json& params) {
    const auto path = param_str(params, "path");
    if (!path) return tl::unexpected(missing("path"));
    auto source = file_access::validate_user_data_path(*path);
    if (!source) return tl::unexpected(source.error());
    if (auto regular = file_access::require_regular_file(*source, *path); !regular) return tl::unexpected(regular.error());

    // Gives a message with both sizes before anything is read. A failed size query is let through,
    // because the read below carries the same limit.
    if (const auto size = size_of(*source); size && *size > kImportLimitBytes) {
        return tl::unexpected(AppError::settings(
            fmt::format("Import file is too large ({} KB, limit {} KB)", *size / 1024, kLimitKiB)));
    }
    // The limit is passed again since the file can grow after the size was taken.
    auto text = platform::file_system().read_regular_file(*source, kImportLimitBytes);
    if (!text) {
        return tl::unexpected(
            AppError::settings(fmt::format("Failed to read import file '{}': {}", *path, text.error().message())));
    }
    auto parsed = settings_json::parse(*text);
    // The parser's words go to the log (settings_json::parse logs its own
    // text); the user hears what the file is not.
    if (!parsed) {
        log::warn(kLog, "Import file '{}' does not parse: {}", *path, parsed.error());
        return tl::unexpected(AppError::settings("The file is not a settings export"));
    }
    const Json imported = std::move(*parsed);
    if (!imported.is_object()) return tl::unexpected(AppError::settings("Import file is not a JSON object"));

    // On success it gives the known properties, by which the merge tells known keys from unknown
    // ones.
    auto properties = validate_settings_import(imported);
    if (!properties) return tl::unexpected(properties.error());

    auto skipped = locked_write([&] { return merge_imported_settings(imported, *properties); });
    if (!skipped) return tl::unexpected(skipped.error());

    settings_cache::emit_all_settings_changed();
    // The engine restarts only when the file names one of these keys. By now the settings are
    // written, so a failure is logged and the import still answers success.
    if (imported.contains("service") || imported.contains("engine")) {
        if (auto failure = reinitialise_engine(hooks)) {
            log::warn(kLog, "init_from_settings after import panicked: {}", failure->text);
        }
    }
    log::info(kLog, "Settings imported from {}", *path);
    // Known keys an import never takes (API keys live in the keyring, the
    // migration marker is the program's own) are listed apart from the keys
    // this version does not know.
    std::vector<std::string> on_purpose;
    std::vector<std::string> unknown;
    // Splits the list for the log only; the answer carries all skipped keys together.
    for (const auto& key : *skipped) {
        const bool known = keyring::is_secret_setting_key(key) || key == settings::kAutoCapitalizeMigratedKey;
        (known ? on_purpose : unknown).push_back(key);
    }
    if (!on_purpose.empty()) log::info(kLog, "Import: skipped on purpose: {}", quoted_list(on_purpose));
    if (!unknown.empty()) log::info(kLog, "Import: skipped unknown keys: {}", quoted_list(unknown));

    std::vector<std::string> imported_keys;
    for (auto it = imported.begin(); it != imported.end(); ++it) imported_keys.push_back(it.key());
    return Json{{"status", "ok"}, {"imported_keys", imported_keys}, {"skipped_keys", *skipped}};
}

AppResult<Json> read_text_file(const Json& params) {
    const auto path = param_str(params, "path");
    if (!path) return tl::unexpected(missing("path"));
    auto source = file_access::validate_user_data_path(*path);
    if (!source) return tl::unexpected(source.error());
    // Keeps folders, pipes and devices away from the read further down.
    if (auto regular = file_access::require_regular_file(*source, *path); !regular) return tl::unexpected(regular.error());
    // The settings, the history and the logs hold what the page must not see
    // in clear (URL passwords, tokens), whatever name they are reached by.
    if (auto readable = file_access::check_read_target(*source, *path); !readable) return tl::unexpected(readable.error());
    std::error_code ec;
    // A failed size query ends the command here, while import_settings goes on to the read. A file
    // of exactly the limit is accepted.
    const auto size = fs::file_size(*source, ec);
    if (ec) return tl::unexpected(AppError::settings(fmt::format("Failed to open file '{}': {}", *path, ec.message())));
    if (size > kImportLimitBytes) {
        return tl::unexpected(AppError::settings(
            fmt::format("File is too large to import ({} KB, limit {} KB)", size / 1024, kLimitKiB)));
    }
    // Bounded as well, in case the file has grown since the size check.
    auto text = platform::file_system().read_regular_file(*source, kImportLimitBytes);
    if (!text) {
        return tl::unexpected(
            AppError::settings(fmt::format("Failed to read file '{}': {}", *path, text.error().message())));
    }
    return Json{{"content", *text}};
}

// Fills the handler table with the settings commands and must run before they are routed, since a
// command without a handler answers not_built_message.
void register_settings_commands(router::EngineHandlers& handlers, residency::ModelBackend& backend,
                                std::function<void()> init_engine) {
    using router::EngineCommand;
    // The lambda keeps a copy of the plain function pointer, so the handler does not depend on
    // this function's locals.
    const auto direct = [&handlers](EngineCommand c, AppResult<Json> (*body)(const Json&)) {
        handlers.add(c, router::DirectHandler([body](const Json& p) { return body(p); }));
    };
    // The write commands wait for the settings update lock and the disk: they run
    // on the blocking pool with their own copy of the parameters.
    const auto blocking = [&handlers](EngineCommand c, std::function<AppResult<Json>(const Json&)> body) {
        // `params = p` is the copy: the task runs after the router call may have returned, when
        // the caller's parameters can be gone. `done` moves into the task, which answers through
        // it.
        handlers.add(c, router::AwaitedHandler([body = std::move(body)](const Json& p, router::Completion done) {
                         runtime::spawn_blocking([body, params = p, done = std::move(done)] {
                             try {
                                 done(body(params));
                             } catch (const std::exception& e) {
                                 done(tl::unexpected(AppError::settings(
                                     fmt::format("settings task panicked: {}", exception_text(e, kLog)))));
                             }
                         });
                     }));
    };
    // The writes that react (set, bulk update, import) share the engine's
    // reaction hooks.
    const auto hooks = std::make_shared<const ReactionHooks>(
        default_reaction_hooks(handlers, backend, std::move(init_engine)));
    // Binds the hooks to a body, which gives it the one-parameter form `blocking` takes. The inner
    // lambda copies the pointer; capturing the local by reference there would leave it dangling.
    const auto reacting = [&hooks](AppResult<Json> (*body)(const ReactionHooks&, const Json&)) {
        return [body, hooks](const Json& p) { return body(*hooks, p); };
    };
    direct(EngineCommand::GetSettings, get_settings);
    direct(EngineCommand::GetSetting, get_setting);
    blocking(EngineCommand::SetSetting, reacting(set_setting));
    blocking(EngineCommand::BulkUpdateSettings, reacting(bulk_update_settings));
    blocking(EngineCommand::ResetSettings, reset_settings);
    direct(EngineCommand::ExportSettings, export_settings);
    blocking(EngineCommand::ImportSettings, reacting(import_settings));
    direct(EngineCommand::ReadTextFile, read_text_file);

    // Hands both sync functions to the keyring side, whose write calls serve set and bulk update.
    // The import does not rely on these hooks: merge_imported_settings calls the two functions
    // directly.
    keyring::install_setting_sync_hooks({
        [](Json& s, const std::string& service) { sync_model_for_service(s, service); },
        [](Json& s, const std::string& old_p, const std::string& new_p) { sync_llm_provider_settings(s, old_p, new_p); },
    });
}

}  // namespace brimvale::engine::settings
