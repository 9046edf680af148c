#pragma once
// API keys in the system's secret store. settings.json keeps "" under each
// key that went to the store; every reader therefore asks the store first and
// falls back to the settings value (get_secret_setting). When no store
// answers (a headless machine without a Secret Service), keys stay in
// settings.json in plain text and the program says so in its log and with
// `bv:keyring_unavailable`; there is no second store.
//
// Key values never appear in a log line or an error text: only key names do.
// Log targets `brimvale_lib::keyring`, `brimvale_lib::settings_cache`.

#include "errors/app_error.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::keyring {

using Json = nlohmann::json;

// The secret settings keys, in the order of every loop over them.
inline constexpr std::array<std::string_view, 9> kSecretSettingKeys = {
    "openai_api_key",     "yandex_api_key",        "remote_server_api_key",
    "llm_api_key",        "llm_api_key_openai",    "llm_api_key_anthropic",
    "llm_api_key_google", "llm_api_key_deepseek",  "llm_api_key_openrouter",
};

// The store's service name; the account is the settings key.
inline constexpr std::string_view kKeyringService = "Brimvale";
// The account of the availability probe, present only during one probe.
inline constexpr std::string_view kKeyringProbeAccount = "__brimvale_keyring_test";

bool is_secret_setting_key(std::string_view key);

// True for a value the interface sends back for an unchanged key: empty, or
// at least 4 bytes starting with "****" (the masked display form).
bool is_unchanged_secret_value(std::string_view value);

// Stores `secret` under `key`. Errors: "Failed to create keyring entry for
// '{}': {}", "Failed to store '{}' in keyring: {}" (key name, store's text).
tl::expected<void, std::string> keyring_store(std::string_view key, std::string_view secret);
// The stored text (an empty one included), nothing when no entry exists.
tl::expected<std::optional<std::string>, std::string> keyring_read(std::string_view key);
// True when deleted, false when there was nothing to delete.
tl::expected<bool, std::string> keyring_delete(std::string_view key);
// Writes, reads back and deletes the probe entry; true only when the read
// returned the test value unchanged.
bool keyring_available();

// The key's value as every consumer must read it: the stored text when it is
// non-empty, else the settings value ("" when unset). Never fails.
std::string get_secret_setting(std::string_view key);

// The settings key holding the API key of an LLM provider ("openai" ->
// llm_api_key_openai, ...); unknown providers share `llm_api_key`.
std::string llm_api_key_name(std::string_view provider);

// Whether the settings cache holds a non-empty API key of its own (one kept
// in settings.json in plain text).
bool secrets_in_settings_file();

// Moves plain-text API keys of settings.json into the store (a step of the
// engine start). Without a store it only warns. Outcome in the log only.
void migrate_secrets_to_store();

// The display form of an API key: "****" plus the last four characters
// (Unicode scalar values) for five or more characters, "****" for one to
// four, unchanged for "" and for non-strings.
Json mask_secret_value(const Json& value);
// Masks every secret key present in a settings object, in place.
void mask_secret_settings(Json& settings);

// `get_setting`'s answer for a secret key, given the settings object's member:
// a non-empty member is kept, otherwise the store's non-empty text replaces
// it; the result is masked. A store read error fails with the Settings error
// "Could not read stored key '{}': {}".
AppResult<Json> secret_member_for_display(std::string_view key, const Json& member);

// --- The settings write bodies that route API keys into the store ---

// What a write of one setting did beyond writing it.
struct SettingWriteOutcome {
    // Keys the LLM-provider synchronisation changed: llm_model, llm_base_url.
    std::vector<std::pair<std::string, Json>> extra_changes;
    std::optional<std::string> model_size_change;
    bool skipped = false;             // an empty or masked API key: nothing written
    bool plaintext_fallback = false;  // the store refused; the key stays in the file
};

struct BatchWriteOutcome {
    std::vector<std::string> changed_keys;  // ascending
    Json applied = Json::object();          // what the interface may see ("" for API keys)
    std::optional<std::string> model_size_change;
    bool plaintext_fallback = false;
};

// The model-setting synchronisations the writers run on the settings object
// (service -> model_size; LLM provider -> llm_model, llm_base_url). The
// settings-synchronisation code installs them; until then they do nothing.
struct SettingSyncHooks {
    std::function<void(Json& settings, const std::string& service)> sync_model_for_service;
    std::function<void(Json& settings, const std::string& old_provider, const std::string& new_provider)>
        sync_llm_provider_settings;
};
void install_setting_sync_hooks(SettingSyncHooks hooks);

// The body of `set_setting` after its validation: writes one key under
// a SettingsFileHold, an API key into the store (its value never reaches the
// file unless the store refuses). Errors: reading, parsing ("Failed to parse
// settings.json: {}") or writing settings.json; the file then stays as it was.
AppResult<SettingWriteOutcome> write_setting_with_secrets(const std::string& key, const Json& value);
// The body of `bulk_update_settings`: the same for every entry of `updates`.
// The file is written even when every entry was skipped.
AppResult<BatchWriteOutcome> write_settings_batch_with_secrets(const Json& updates);
// The body of `reset_settings`: settings.default.json replaces settings.json,
// then every stored API key is deleted (delete errors are only logged).
AppResult<void> reset_settings_to_defaults();

// Emits `bv:keyring_unavailable` {} the first time it is called in this
// process; later calls do nothing. The write commands call it when a key had
// to stay in settings.json.
void emit_keyring_unavailable();
// The start-up task's check: when the store fails its probe, emits
// `bv:keyring_unavailable` {} (independent of the once-flag above). Answers
// whether the store is available.
bool warn_if_keyring_unavailable();

// Tests only: clears the once-flag of emit_keyring_unavailable.
// Logs a failed store read by `reader` ("get_settings", "get_setting"): the
// first one of a run at WARN, every later one at DEBUG, so that a session
// without a Secret Service does not log one warning per key per poll.
void log_keyring_read_failure(std::string_view target, std::string_view reader, std::string_view key,
                              const std::string& error);

void reset_keyring_warning_for_testing();

}  // namespace brimvale::keyring
