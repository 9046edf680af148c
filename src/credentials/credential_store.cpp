/*
 * Keeps API keys in the platform's credential store and falls back to plain text in settings.json
 * when the store refuses a write. Single and batch setting writes take the same path: hold the
 * settings file, read and parse it, divert secret values to the store, let the installed hooks
 * adjust dependent settings, write the file and reload the cache. A key needed for use is looked
 * up in the store first, then in the cache. Values for display are masked, and a mask that comes
 * back in a write counts as unchanged. Shared atomic flags limit repeated warnings.
 */
#include "credentials/credential_store.hpp"

#include "app/app_handle.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/platform.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"
#include "settings/url_credentials.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace brimvale::keyring {
namespace {

constexpr std::string_view kLog = "brimvale_lib::keyring";
constexpr std::string_view kCacheLog = "brimvale_lib::settings_cache";
// Four ASCII bytes; only that they read back unchanged matters.
constexpr std::string_view kProbeValue = "bv-p";
// Serves in both directions: mask_secret_value puts it in front of what is shown, and
// is_unchanged_secret_value recognises it when a form sends the shown text back. Changing it in
// one direction only would let masks be stored as keys.
constexpr std::string_view kMaskPrefix = "****";
// Characters of a key shown after the mask.
constexpr std::size_t kMaskTailChars = 4;

// Belongs to emit_keyring_unavailable alone; warn_if_keyring_unavailable sends the same event
// without reading or setting it.
std::atomic<bool> g_keyring_warning_sent{false};
// How failed store reads are logged in this run.
struct ReadFailureLog {
    // Whether a failed store read was logged at WARN.
    std::atomic<bool> warned{false};
    // The last availability check found no keyring service: reads that fail
    // then are the expected outcome, already told once.
    std::atomic<bool> found_unavailable{false};
};
// keyring_available writes found_unavailable on each probe, and log_keyring_read_failure reads it
// to choose a log level, so the level follows the latest probe.
ReadFailureLog g_read_failures;

// The platform's credentials pointer is dereferenced directly, so it must be set before anything
// here touches the store.
platform::CredentialStore& store() { return *platform::current_platform().credentials; }

// Returns no handle, only whether the store accepts an entry under this key. The read, store and
// delete functions call it first, so a rejected entry is reported with its own message instead of
// as a failed read or write.
tl::expected<void, std::string> entry_handle(std::string_view key) {
    auto handle = store().check_entry(kKeyringService, key);
    if (!handle) return tl::unexpected(fmt::format("Failed to create keyring entry for '{}': {}", key, handle.error()));
    return {};
}

// Lengths of the UTF-8 sequences of `text`, one per scalar value. A stray
// byte counts as one character, so malformed text never over-reads.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them; any
        // other byte begins a character and its offset is recorded. For "aé1" the offsets are 0, 1
        // and 3.
        if ((byte & 0xC0) != 0x80) starts.push_back(i);
    }
    return starts;
}

}  // namespace

bool is_secret_setting_key(std::string_view key) {
    return std::find(kSecretSettingKeys.begin(), kSecretSettingKeys.end(), key) != kSecretSettingKeys.end();
}

// True for an empty string and for anything that starts with the mask: "****efgh" is unchanged,
// while "***" is one character short and counts as a new value. Because empty counts as unchanged,
// writing "" to a secret setting does not erase the stored key.
bool is_unchanged_secret_value(std::string_view value) {
    return value.empty() || (value.size() >= kMaskPrefix.size() && value.substr(0, kMaskPrefix.size()) == kMaskPrefix);
}

tl::expected<void, std::string> keyring_store(std::string_view key, std::string_view secret) {
    if (auto handle = entry_handle(key); !handle) return handle;
    if (auto written = store().write(kKeyringService, key, secret); !written)
        return tl::unexpected(fmt::format("Failed to store '{}' in keyring: {}", key, written.error()));
    log::debug(kLog, "Stored '{}' in OS keyring", key);
    return {};
}

// Has two layers of result: an error means the store could not be asked, while success with an
// empty optional means it holds no value for the key. Callers must keep them apart, since
// migration writes a key only in the second case.
tl::expected<std::optional<std::string>, std::string> keyring_read(std::string_view key) {
    if (auto handle = entry_handle(key); !handle) return tl::unexpected(handle.error());
    auto value = store().read(kKeyringService, key);
    if (!value) return tl::unexpected(fmt::format("Failed to read '{}' from keyring: {}", key, value.error()));
    return *value;
}

// The bool tells whether an entry was removed; false is still a success, and the reset uses it to
// log only real deletions.
tl::expected<bool, std::string> keyring_delete(std::string_view key) {
    if (auto handle = entry_handle(key); !handle) return tl::unexpected(handle.error());
    auto removed = store().remove(kKeyringService, key);
    if (!removed) return tl::unexpected(fmt::format("Failed to delete '{}' from keyring: {}", key, removed.error()));
    return *removed;
}

// Tests the store with a full round trip under a separate probe account, because a store can
// accept a write and still not give the value back. It therefore writes to the store on each call
// and leaves its verdict in found_unavailable for the read-failure logging.
bool keyring_available() {
    auto& s = store();
    if (!s.check_entry(kKeyringService, kKeyringProbeAccount) ||
        !s.write(kKeyringService, kKeyringProbeAccount, kProbeValue)) {
        g_read_failures.found_unavailable = true;
        return false;
    }
    const auto back = s.read(kKeyringService, kKeyringProbeAccount);
    const bool ok = back && back->has_value() && **back == kProbeValue;
    (void)s.remove(kKeyringService, kKeyringProbeAccount);
    g_read_failures.found_unavailable = !ok;
    return ok;
}

// Falls back to the settings cache in three cases: the read failed, no entry exists, or the entry
// is empty. Only the failure is logged. This is how a key kept in settings.json by a failed store
// write is still found.
std::string get_secret_setting(std::string_view key) {
    auto stored = keyring_read(key);
    if (stored && stored->has_value() && !(*stored)->empty()) return **stored;
    if (!stored) log::debug(kCacheLog, "Keyring read failed for '{}': {}, falling back to settings", key, stored.error());
    return settings_cache::get_str(std::string(key), "");
}

// The comparison is exact and case-sensitive; an unknown or empty provider gets the generic key
// name. The names returned here are the ones under which keys are stored, so altering one would
// orphan existing entries.
std::string llm_api_key_name(std::string_view provider) {
    if (provider == "openai") return "llm_api_key_openai";
    if (provider == "google") return "llm_api_key_google";
    if (provider == "deepseek") return "llm_api_key_deepseek";
    if (provider == "anthropic") return "llm_api_key_anthropic";
    if (provider == "openrouter") return "llm_api_key_openrouter";
    return "llm_api_key";
}

// Asks the settings cache rather than the disk, so it reflects the last reload. Empty and masked
// values do not count as secrets.
bool secrets_in_settings_file() {
    return std::any_of(kSecretSettingKeys.begin(), kSecretSettingKeys.end(), [](std::string_view key) {
        return !is_unchanged_secret_value(settings_cache::get_str(std::string(key), ""));
    });
}

// Works in three steps: collect plain-text keys under the file hold, copy them to the store
// without it, then take the hold again and empty what was copied. A failure part-way leaves the
// key in settings.json, and a later call tries again; if the store already has it by then, only
// the emptying remains.
void migrate_secrets_to_store() {
    const bool available = keyring_available();

    // First pass: collect the plain-text keys under the file lock.
    std::vector<std::pair<std::string, std::string>> candidates;
    {
        settings_cache::SettingsFileHold hold;
        auto text = settings_cache::read_settings_json();
        if (!text) {
            log::warn(kLog, "Cannot read settings.json for keyring migration: {}", text.error().display());
            return;
        }
        auto parsed = settings_json::parse(*text);
        if (!parsed) {
            log::warn(kLog, "Cannot parse settings.json for keyring migration: {}", parsed.error());
            return;
        }
        if (parsed->is_object()) {
            for (auto key : kSecretSettingKeys) {
                auto it = parsed->find(std::string(key));
                if (it == parsed->end() || !it->is_string()) continue;
                const auto& value = it->get_ref<const std::string&>();
                if (is_unchanged_secret_value(value)) continue;
                // Key and value are copied because the parsed document ends with this block, and
                // because the second pass needs the old value to detect a change.
                candidates.emplace_back(std::string(key), value);
            }
        }
    }
    // Checked only after the file was scanned, since the candidates decide whether a missing store
    // deserves a warning or just an information line.
    if (!available) {
        // Without keys in the file there is nothing at risk: a desktop
        // without a keyring service is an ordinary set-up.
        if (candidates.empty()) {
            log::info(kLog, "OS keyring unavailable — API keys would be kept in settings.json; none are stored");
            return;
        }
        log::warn(kLog,
                  "OS keyring unavailable — API keys stay in PLAINTEXT in settings.json, which may sync to other "
                  "devices. Remove keys you don't want synced, or enable an OS keyring.");
        return;
    }
    if (candidates.empty()) {
        log::debug(kLog, "Keyring migration: no plaintext keys to migrate");
        return;
    }

    // The store calls run without the file lock: a slow store must not hold
    // up the settings writers.
    std::vector<std::string> cleared;
    for (const auto& [key, plain] : candidates) {
        // The store is read before it is written so that an entry already there wins over the
        // file's copy, which is then only emptied. When the read fails, nothing is known about the
        // entry, so writing could overwrite a newer key; the file's copy stays instead.
        auto existing = keyring_read(key);
        if (!existing) {
            log::warn(kLog, "Keyring read error for '{}': {}, skipping migration", key, existing.error());
            continue;
        }
        if (existing->has_value()) {
            log::debug(kLog, "'{}' already in keyring, clearing settings.json", key);
            cleared.push_back(key);
            continue;
        }
        if (keyring_store(key, plain)) {
            log::info(kLog, "Migrated '{}' to OS keyring", key);
            cleared.push_back(key);
        } else {
            log::warn(kLog,
                      "Failed to migrate '{}' to keyring — it stays in PLAINTEXT in settings.json (may sync to other "
                      "devices)",
                      key);
        }
    }
    if (cleared.empty()) return;

    // Second pass: empty the migrated keys, unless the user changed them
    // meanwhile.
    AppResult<void> outcome = [&]() -> AppResult<void> {
        // The file is read afresh because other writers may have changed it while the hold was
        // released; writing back the first pass's document would undo their changes.
        settings_cache::SettingsFileHold hold;
        auto text = settings_cache::read_settings_json();
        if (!text) return tl::unexpected(text.error());
        auto parsed = settings_json::parse(*text);
        if (!parsed) return tl::unexpected(AppError::settings("Failed to parse settings: " + parsed.error()));
        if (!parsed->is_object()) return tl::unexpected(AppError::settings("Settings is not a JSON object"));
        bool emptied = false;
        for (const auto& [key, plain] : candidates) {
            if (std::find(cleared.begin(), cleared.end(), key) == cleared.end()) continue;
            auto it = parsed->find(key);
            if (it == parsed->end() || !it->is_string()) continue;
            const auto& now = it->get_ref<const std::string&>();
            // Only the exact text seen in the first pass is emptied. If "abc" was migrated and the
            // file now holds "xyz", the new value stays and is logged; if it is already empty,
            // nothing happens.
            if (now == plain) {
                *it = "";
                emptied = true;
            } else if (!now.empty()) {
                log::warn(kLog, "'{}' value changed during migration — keeping new value in settings.json", key);
            }
        }
        // With no value emptied, the document equals what is on disk, so both the write and the
        // cache reload are skipped.
        if (!emptied) return {};
        if (auto written = settings_cache::write_settings_atomic(settings_cache::settings_path(), *parsed, true);
            !written)
            return written;
        settings_cache::reload_settings_cache();
        return {};
    }();
    if (outcome)
        log::info(kLog, "Keyring migration complete: {} key(s) moved to OS keyring", cleared.size());
    else
        log::warn(kLog, "Failed to clear migrated keys from settings.json: {}", outcome.error().display());
}

// Shows the last four characters, counted by UTF-8 starts so that the cut never splits a
// character: "abcdefgh" has 8 starts, the tail begins at starts[4], and the result is "****efgh".
Json mask_secret_value(const Json& value) {
    if (!value.is_string()) return value;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return value;
    const auto starts = char_starts(text);
    // A text of four characters or fewer gives the bare mask, because its tail would be the whole
    // key.
    if (starts.size() <= kMaskTailChars) return std::string(kMaskPrefix);
    return std::string(kMaskPrefix) + text.substr(starts[starts.size() - kMaskTailChars]);
}

// Changes the object in place, so it must not be run on a document that will be written back: the
// masks would replace the real values.
void mask_secret_settings(Json& settings) {
    if (!settings.is_object()) return;
    for (auto key : kSecretSettingKeys) {
        auto it = settings.find(std::string(key));
        if (it != settings.end()) *it = mask_secret_value(*it);
    }
    url_credentials::mask_url_settings(settings);
}

// A non-empty member from the settings is masked as it is; otherwise the store is asked. If the
// store has nothing either, the member comes back unmasked as the empty or non-string value it
// was. A failed read is returned as an error, so it cannot be mistaken for a key that was never
// set.
AppResult<Json> secret_member_for_display(std::string_view key, const Json& member) {
    Json value = member;
    if (!(member.is_string() && !member.get_ref<const std::string&>().empty())) {
        auto stored = keyring_read(key);
        if (!stored) {
            log_keyring_read_failure("brimvale_lib::engine::settings", "get_setting", key, stored.error());
            return tl::unexpected(AppError::settings(fmt::format("Could not read stored key '{}': {}", key, stored.error())));
        }
        if (stored->has_value() && !(*stored)->empty()) value = **stored;
    }
    return mask_secret_value(value);
}

// exchange returns the previous flag, so even with concurrent callers one alone sends the event
// until the flag is reset.
void emit_keyring_unavailable() {
    if (g_keyring_warning_sent.exchange(true)) return;
    app::emit_event("bv:keyring_unavailable", Json::object());
}

// Probes the store on each call and sends the event on each failure, unlike
// emit_keyring_unavailable.
bool warn_if_keyring_unavailable() {
    if (keyring_available()) return true;
    app::emit_event("bv:keyring_unavailable", Json::object());
    return false;
}

void log_keyring_read_failure(std::string_view target, std::string_view reader, std::string_view key,
                              const std::string& error) {
    // This test comes before the warned flag is touched, so failures expected from a missing
    // service do not use up the single WARN; a read that fails after a later successful probe can
    // still raise it.
    if (g_read_failures.found_unavailable) {
        log::debug(target, "keyring read failed for '{}' in {}: {} (no keyring service)", key, reader, error);
        return;
    }
    if (!g_read_failures.warned.exchange(true)) {
        log::warn(target, "keyring read failed for '{}' in {}: {} (further failed reads are logged at DEBUG)", key,
                  reader, error);
        return;
    }
    log::debug(target, "keyring read failed for '{}' in {}: {}", key, reader, error);
}

void reset_keyring_warning_for_testing() {
    g_keyring_warning_sent = false;
    g_read_failures.warned = false;
    g_read_failures.found_unavailable = false;
}

}  // namespace brimvale::keyring

namespace brimvale::keyring {
namespace {

constexpr std::string_view kSettingsLog = "brimvale_lib::engine::settings";
constexpr std::string_view kDefaultsLog = "brimvale_lib::engine::settings::defaults";

// Guards g_sync, which may be replaced while a setting is being written.
std::mutex g_sync_lock;
SettingSyncHooks g_sync;

// Returns a copy, so the hooks run after the lock is released; a hook that installs hooks itself
// would otherwise block on this mutex.
SettingSyncHooks sync_hooks() {
    std::lock_guard lock(g_sync_lock);
    return g_sync;
}

// A missing member and one that is not a string both read as "", so the before-and-after
// comparisons of the setting writers treat them alike.
std::string str_member(const Json& settings, const char* key) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads and parses settings.json. REQUIRES: a SettingsFileHold held.
AppResult<Json> read_for_write() {
    auto text = settings_cache::read_settings_json();
    if (!text) return tl::unexpected(text.error());
    auto parsed = settings_json::parse(*text);
    if (!parsed) return tl::unexpected(AppError::settings("Failed to parse settings.json: " + parsed.error()));
    // Writing into anything but an object would store nothing and call it success.
    if (!parsed->is_object()) {
        return tl::unexpected(AppError::settings("Failed to parse settings.json: it does not hold a JSON object"));
    }
    return std::move(*parsed);
}

// What a write of `value` to `key` stores: the masked credentials of a URL
// setting sent back keep the stored ones.
Json stored_form(const Json& settings, const std::string& key, const Json& value) {
    // Must see the value stored before the write, since that is where the credentials behind a
    // mask come from; a key not yet present is passed as null.
    const auto now = settings.find(key);
    return url_credentials::stored_setting_value(key, value, now != settings.end() ? *now : Json(nullptr));
}

// Its callers hold a SettingsFileHold. The cache is reloaded only after a successful write, so a
// failed one leaves it as it was.
AppResult<void> write_and_reload(const Json& settings) {
    if (auto written = settings_cache::write_settings_atomic(settings_cache::settings_path(), settings, true); !written)
        return written;
    settings_cache::reload_settings_cache();
    return {};
}

}  // namespace

void install_setting_sync_hooks(SettingSyncHooks hooks) {
    std::lock_guard lock(g_sync_lock);
    g_sync = std::move(hooks);
}

// Keeps the hold from the read to the reload, so no other holder can write between them and have
// its change lost. Hooks edit the same in-memory document before the single write, so a setting
// and the ones that depend on it reach the disk together.
AppResult<SettingWriteOutcome> write_setting_with_secrets(const std::string& key, const Json& value) {
    settings_cache::SettingsFileHold hold;
    auto settings = read_for_write();
    if (!settings) return tl::unexpected(settings.error());
    SettingWriteOutcome outcome;
    // Read before the new value is put in place, because the provider hook needs the provider that
    // is being left.
    const std::string old_provider = str_member(*settings, "llm_provider");
    const bool is_object = settings->is_object();

    if (is_secret_setting_key(key)) {
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            if (is_unchanged_secret_value(text)) {
                // Leaves before the hooks and the write, so the file, the cache and the store all
                // stay untouched.
                outcome.skipped = true;
                return outcome;
            }
            const bool stored = keyring_store(key, text).has_value();
            // Once the store has the key, the file's member becomes empty so that no plain-text
            // copy remains; if the store refused it, the file keeps the value so that the key is
            // not lost.
            if (is_object) (*settings)[key] = stored ? Json("") : value;
            if (stored) {
                log::info(kSettingsLog, "API key '{}' stored in OS keyring", key);
            } else {
                log::warn(kSettingsLog, "API key '{}' stored in settings.json in PLAINTEXT (keyring write failed)", key);
                outcome.plaintext_fallback = true;
            }
        }
    } else if (is_object) {
        (*settings)[key] = stored_form(*settings, key, value);
    }

    const auto hooks = sync_hooks();
    if (is_object && key == "service" && value.is_string() && hooks.sync_model_for_service) {
        const auto before = str_member(*settings, "model_size");
        hooks.sync_model_for_service(*settings, value.get<std::string>());
        const auto after = str_member(*settings, "model_size");
        // The hook reports nothing itself, so its effect is found by comparison, and the caller
        // hears of a model size only when it differs.
        if (after != before) outcome.model_size_change = after;
    }
    if (is_object && key == "llm_provider" && value.is_string() && hooks.sync_llm_provider_settings) {
        const auto model = str_member(*settings, "llm_model");
        const auto url = str_member(*settings, "llm_base_url");
        hooks.sync_llm_provider_settings(*settings, old_provider, value.get<std::string>());
        if (const auto now = str_member(*settings, "llm_model"); now != model) outcome.extra_changes.emplace_back("llm_model", now);
        if (const auto now = str_member(*settings, "llm_base_url"); now != url)
            outcome.extra_changes.emplace_back("llm_base_url", now);
    }
    if (auto written = write_and_reload(*settings); !written) return tl::unexpected(written.error());
    return outcome;
}

// Applies all updates to one document and writes it once, so a failed write leaves none of them in
// the file. Keys already handed to the store are not taken back in that case.
AppResult<BatchWriteOutcome> write_settings_batch_with_secrets(const Json& updates) {
    settings_cache::SettingsFileHold hold;
    auto settings = read_for_write();
    if (!settings) return tl::unexpected(settings.error());
    BatchWriteOutcome outcome;
    const std::string old_provider = str_member(*settings, "llm_provider");
    const bool is_object = settings->is_object();
    if (updates.is_object()) {
        // nlohmann's object keeps its keys in ascending order.
        for (const auto& [key, value] : updates.items()) {
            if (is_secret_setting_key(key)) {
                if (value.is_string()) {
                    const auto& text = value.get_ref<const std::string&>();
                    // A masked or empty secret is left out of both applied and changed_keys, while
                    // the rest of the batch goes on.
                    if (is_unchanged_secret_value(text)) continue;
                    const bool stored = keyring_store(key, text).has_value();
                    if (is_object) (*settings)[key] = stored ? Json("") : value;
                    if (!stored) {
                        log::warn(kSettingsLog,
                                  "API key '{}' stored in settings.json in PLAINTEXT (keyring write failed, bulk)", key);
                        outcome.plaintext_fallback = true;
                    }
                }
                // Reports an empty string in place of the secret, so the key does not travel on
                // with the outcome, even when it had to stay in settings.json.
                outcome.applied[key] = "";
                outcome.changed_keys.push_back(key);
                continue;
            }
            // The right side of an assignment is evaluated first since C++17, so stored_form still
            // sees the old value and not a null member created by operator[].
            if (is_object) (*settings)[key] = stored_form(*settings, key, value);
            outcome.applied[key] = value;
            outcome.changed_keys.push_back(key);
        }
    }
    const auto hooks = sync_hooks();
    const auto has_string = [&](const char* k) { return updates.is_object() && updates.contains(k) && updates[k].is_string(); };
    // A model_size sent in the same batch wins: the hook is not run, so it cannot replace the
    // explicit choice. The same holds for llm_model and the provider hook below.
    if (is_object && has_string("service") && !updates.contains("model_size") && hooks.sync_model_for_service) {
        const auto before = str_member(*settings, "model_size");
        hooks.sync_model_for_service(*settings, updates["service"].get<std::string>());
        const auto after = str_member(*settings, "model_size");
        if (after != before) {
            outcome.applied["model_size"] = after;
            outcome.model_size_change = after;
        }
    }
    if (is_object && has_string("llm_provider") && !updates.contains("llm_model") && hooks.sync_llm_provider_settings) {
        hooks.sync_llm_provider_settings(*settings, old_provider, updates["llm_provider"].get<std::string>());
        // Both members are reported whenever they are strings, changed or not, unlike the single
        // write, which lists only differences.
        for (const char* k : {"llm_model", "llm_base_url"})
            if (const auto it = settings->find(k); it != settings->end() && it->is_string()) outcome.applied[k] = *it;
    }
    if (auto written = write_and_reload(*settings); !written) return tl::unexpected(written.error());
    return outcome;
}

// The defaults are read and parsed before anything is altered, and the file is replaced before
// keys are deleted, so an unreadable resource or a failed write returns with the stored keys
// intact. The hold ends before the store calls, and a failed deletion is only logged: the reset
// still succeeds and that key remains in the store.
AppResult<void> reset_settings_to_defaults() {
    const auto path = resolve_resource_path("settings.default.json");
    auto text = platform::file_system().read_file(path);
    if (!text)
        return tl::unexpected(
            AppError::settings(fmt::format("Failed to read settings.default.json at {}: {}", path.string(), text.error().message())));
    auto parsed = settings_json::parse(*text);
    if (!parsed) return tl::unexpected(AppError::settings("Failed to parse settings.default.json: " + parsed.error()));
    {
        settings_cache::SettingsFileHold hold;
        if (auto written = write_and_reload(*parsed); !written) return written;
    }
    for (auto key : kSecretSettingKeys) {
        auto deleted = keyring_delete(key);
        if (!deleted)
            log::warn(kDefaultsLog, "Failed to delete '{}' from keyring during reset: {}", key, deleted.error());
        else if (*deleted)
            log::info(kLog, "Deleted '{}' from OS keyring", key);
    }
    return {};
}

}  // namespace brimvale::keyring
