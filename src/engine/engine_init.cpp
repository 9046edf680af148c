/*
 * Brings settings, secrets, the active engine and the history database into step, then tidies and
 * audits the stored recordings. `init_engine` reads the recogniser settings before the migrations
 * run and hands them over in their context, so engine choice and migrations work from the same
 * values. Changes to the settings file are made under a hold, as one read, edit and write of the
 * whole object. The history is opened with a callback that can refuse a new file while an older
 * history may still be carried over; retention and audit follow, because they need the connection.
 */
#include "engine/engine_init.hpp"

#include "credentials/credential_store.hpp"
#include "data/data_paths.hpp"
#include "engine/models/local_llm_catalog.hpp"
#include "engine/inference/engine_state.hpp"
#include "engine/inference/gpu_devices.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_entry.hpp"
#include "engine/history_save/recording_io.hpp"
#include "engine/history/history_retention.hpp"
#include "service/service.hpp"
#include "engine/settings/settings_migrations.hpp"
#include "data/legacy_migration.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"
#include "data/startup_notes.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

namespace brimvale::engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kLog = "brimvale_lib::engine::init";
constexpr std::string_view kRecordingLog = "brimvale_lib::engine::audio::recording_io";

// A local service decides alone. For any other service the `engine` setting is the fallback, and a
// value other than the two compared here gives Whisper: a non-local service with engine "gigaam"
// yields GigaAM, with "whisper-cpp" Whisper.
inference::EngineKind resolve_engine_kind(const std::string& service, const std::string& engine) {
    if (const service::Service named = service::parse(service); service::is_local(named)) return inference::engine_kind_for_service(named);
    if (engine == "gigaam") return inference::EngineKind::GigaAM;
    if (engine == "larkspeech") return inference::EngineKind::Parakeet;
    return inference::EngineKind::Whisper;
}

void run_settings_migrations(const settings::MigrationContext& context) {
    AppResult<void> outcome = [&]() -> AppResult<void> {
        // Held from the read to the write, so that a change saved by another holder in between is
        // not overwritten with this older copy.
        settings_cache::SettingsFileHold hold;
        auto settings = settings_cache::read_settings_object();
        if (!settings) return tl::unexpected(settings.error());
        // False means that no migration changed the object, so the file is not rewritten and the
        // step counts as a success.
        if (!run_startup_migrations(context, *settings)) return {};
        return settings_cache::write_own_settings_object(*settings);
    }();
    if (!outcome) log::warn(kLog, "Failed during startup settings migrations: {}", outcome.error().display());
}

void gpu_hint() {
    // The hint needs both accelerators set to "cpu" outright; a missing setting reads as "auto"
    // and ends the check before the adapters are enumerated.
    if (settings_cache::get_str("whisper_accelerator", "auto") != "cpu" ||
        settings_cache::get_str("ort_accelerator", "auto") != "cpu")
        return;
    std::string names;
    for (const auto& gpu : inference::enumerate_gpus()) {
        // An adapter without a Vulkan index is left out of the names, and with no name left there
        // is no hint.
        if (!gpu.vulkan_index) continue;
        if (!names.empty()) names += ", ";
        names += gpu.name;
    }
    if (names.empty()) return;
    log::warn(kLog,
              "GPU acceleration available ({}) but whisper_accelerator/ort_accelerator are both 'cpu'. whisper.cpp 1.8.3 "
              "added integrated-GPU Vulkan support — switching to 'auto' in Settings typically gives ~5× faster "
              "transcription on integrated AMD/Intel graphics, more on discrete cards. Setting was likely carried over "
              "from an older build where GPU init failed.",
              names);
}

// Copies the shared LLM key into the current provider's own slot and leaves the shared one in
// place, so another provider can still take it when it is selected and this runs again.
void migrate_legacy_llm_key() {
    const auto provider = settings_cache::get_str("llm_provider", "ollama");
    const auto name = keyring::llm_api_key_name(provider);
    // Two cases end here: the provider's slot is the shared one, where a copy would write the key
    // onto itself, or the slot already holds a key, which must not be replaced by the older shared
    // one.
    if (name == "llm_api_key" || !keyring::get_secret_setting(name).empty()) return;
    const auto shared = keyring::get_secret_setting("llm_api_key");
    if (shared.empty()) return;
    if (auto stored = keyring::keyring_store(name, shared))
        log::info(kLog, "Migrated legacy LLM key into per-provider slot '{}'", name);
    else
        log::warn(kLog, "Failed to migrate legacy LLM key into '{}': {}", name, stored.error());
}

// Why an empty history.db must not be created now, or nothing.
std::optional<std::string> refuse_new_history_db(const fs::path& folder) {
    // One snapshot of the environment serves the marker, the stamps and the WAL check, so they all
    // look at the same data folder.
    const auto env = legacy::process_env();
    const auto& data = env.data_dir;
    using K = legacy::MigrationMarker::Kind;
    const auto marker = legacy::read_migration_marker(data);
    bool refuse = false;
    switch (marker.kind) {
        // A pending migration blocks a new database only until its stamp is more than a week old:
        // a stamp of three days refuses, one of eight days lets the run go on with an empty
        // history.
        case K::Pending: refuse = !legacy::stamp_older_than_week(env, data, legacy::kPendingStamp); break;
        case K::Missing: {
            const auto pending = legacy::read_stamp_file(env, data, legacy::kPendingStamp);
            // With no marker, a pending stamp is the sign that a migration had begun. Its mere
            // presence counts, even when its content is not a number; without one there is nothing
            // to wait for and creation is allowed.
            refuse = (pending.kind == legacy::StampRead::Kind::NotANumber || pending.kind == legacy::StampRead::Kind::Valid) &&
                     !legacy::stamp_older_than_week(env, data, legacy::kRecordLostStamp);
            break;
        }
        case K::Unreadable: refuse = !legacy::stamp_older_than_week(env, data, legacy::kUnreadableStamp); break;
        case K::Unparseable:
            // Either stamp passing a week lifts the refusal: a no-source stamp of two days with a
            // stalled stamp of nine days allows the new database.
            refuse = !legacy::stamp_older_than_week(env, data, legacy::kNoSourceStamp) &&
                     !legacy::stamp_older_than_week(env, data, legacy::kStalledStamp);
            break;
        // The history part is finished in both states, so `refuse` stays false.
        case K::Done:
        case K::HistoryDone: break;
    }
    if (refuse) {
        startup_notes::flush_startup_notes();
        return std::string("a legacy history may still be migrated; creating an empty one would abandon it");
    }
    // Reached only when creation is allowed, so a refusal moves no files. SQLite finds a WAL by
    // the database's name, so a leftover one must be gone before a new database takes that name.
    const bool wal_clear = legacy::set_aside_orphan_wal(env, folder);
    startup_notes::flush_startup_notes();
    if (!wal_clear)
        return "a WAL with no database is in the way in " + folder.string() + " and cannot be moved aside";
    return std::nullopt;
}

}  // namespace

void init_engine(history::HistoryDb& history, CleanupOldRecordings cleanup_old_recordings) {
    // The recogniser in use.
    const auto engine = settings_cache::get_str("engine", "whisper-cpp");
    auto service = settings_cache::get_str("service", "whisper-cpp");
    const auto language = settings_cache::get_str("language", "ru");
    // Kept before the alias below is applied: for "faster-whisper" the migrations still see the
    // stored name, while the engine is resolved from "whisper-cpp".
    const std::string raw_service = service;
    if (service == "faster-whisper") service = "whisper-cpp";
    const auto kind = resolve_engine_kind(service, engine);
    const settings::MigrationContext context{language, raw_service, engine, std::string(engine_id(kind))};

    // Settings migrations, the GPU hint and the voice-command test mode.
    run_settings_migrations(context);
    gpu_hint();
    if (auto reset = reset_voice_commands_test_mode(); !reset)
        log::warn(kLog, "Failed to reset voice_commands_test_mode: {}", reset.error().display());
    // Goes before the LLM key step, which looks keys up through the secret store and so should
    // find those moved there.
    keyring::migrate_secrets_to_store();
    migrate_legacy_llm_key();
    if (settings_cache::get_bool("disable_ssl_remote_server", false))
        log::warn(kLog,
                  "SSL verification for remote server is DISABLED — API keys may be exposed to MITM. Disable in Settings > "
                  "Advanced when no longer needed.");
    if (settings_cache::get_bool("disable_ssl_model_download", false))
        log::warn(kLog,
                  "SSL verification for model downloads is DISABLED — downloaded models may be tampered. Disable in "
                  "Settings > Advanced when no longer needed.");

    // The engine the settings name.
    set_active_engine(kind);
    log::info(kLog, "Engine initialized: type={}", engine_id(kind));

    // History database (logs its own failure; the run goes on).
    const fs::path db_path = data_paths::history_db_path();
    startup_notes::flush_startup_notes();
    (void)history::init_history_db(history, {.db_path = db_path,
                                             .refuse_new_database = [folder = db_path.parent_path()] {
                                                 return refuse_new_history_db(folder);
                                             },
                                             .llm_model_ids = models::local_llm_catalog_ids()});

    // Retention.
    history::HistoryRetentionSettings retention;
    retention.retention_days = settings_cache::get_u64("history_retention_days", history::kDefaultHistoryRetentionDays);
    retention.max_entries = settings_cache::get_u64("history_max_entries", history::kDefaultHistoryMaxEntries);
    retention.recordings_dir = data_paths::recordings_dir();
    retention.recording_retention_days =
        settings_cache::get_u64("recording_retention_days", history_save::kDefaultRecordingRetentionDays);
    // A failed open keeps an earlier run's connection, which still gets its
    // clean-up; with no database at all there is nothing to clean.
    if (history::lock_history_db(history)) history::run_startup_history_retention(history, retention);

    // Recordings older than their keeping time go.
    if (cleanup_old_recordings) cleanup_old_recordings(history);

    // Saved recordings against the history.
    audit_recordings(history);
}

AppResult<bool> reset_voice_commands_test_mode() {
    // Covers the whole read, edit and write, as in the settings migrations.
    settings_cache::SettingsFileHold hold;
    auto settings = settings_cache::read_settings_object();
    if (!settings) return tl::unexpected(settings.error());
    const auto it = settings->find("voice_commands_test_mode");
    // Only the JSON boolean true is reset. A missing key, false or the string "true" answers false
    // without a write.
    if (it == settings->end() || !(it->is_boolean() && it->get<bool>())) return false;
    *it = false;
    // `it` points into `settings`, so the object written here already carries the changed flag
    // along with all the other keys.
    if (auto written = settings_cache::write_own_settings_object(*settings); !written)
        return tl::unexpected(written.error());
    return true;
}

// TRUNCATE asks SQLite to copy the WAL's pages into the database file and then cut the WAL to zero
// bytes, where a plain checkpoint leaves its size as it is.
tl::expected<void, std::string> checkpoint_history_wal(history::HistoryDb& history) {
    return history::with_history_db(history, [](history::Connection& db) -> tl::expected<void, std::string> {
        if (auto done = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !done)
            return tl::unexpected("WAL checkpoint failed: " + done.error());
        return {};
    });
}

// Builds two sets of paths, the WAV files on disk and those that rows name, and compares them by
// exact path. A missing folder counts as an empty one, so each row with a recording is then
// reported as missing.
void audit_recordings(history::HistoryDb& history) {
    std::set<fs::path> on_disk;
    std::error_code ec;
    const fs::path dir = data_paths::recordings_dir();
    if (fs::is_directory(dir, ec)) {
        // The error-code forms keep a listing failure from throwing; the walk stops there and the
        // audit continues with the files found so far.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".wav") continue;
            std::error_code cec;
            // Resolves symbolic links and relative parts, so that one file has one spelling in the
            // set. A file that vanishes during the walk fails here and is skipped.
            auto canonical = fs::canonical(it->path(), cec);
            if (!cec) on_disk.insert(canonical);
        }
    }
    // Taken after the folder walk, so the slow listing does not keep other users of the database
    // waiting. It stays held while the statement steps through the rows.
    auto held = history::lock_history_db(history);
    if (!held) return;
    auto stmt = held.connection()->prepare(
        "SELECT audio_path FROM transcriptions WHERE audio_path IS NOT NULL AND audio_path != ''");
    if (!stmt) {
        log::warn(kRecordingLog, "Recording audit: prepare failed: {}", stmt.error());
        return;
    }
    std::set<fs::path> referenced;
    std::size_t missing = 0;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        // The same file playback reads: a row carried over from another home
        // names that home's folder, and its recording is found here by name.
        const auto recording = history::resolve_entry_audio(stmt->column_text(0), dir);
        // Only paths already in `on_disk` enter `referenced`, which the subtraction below relies
        // on.
        if (recording && on_disk.contains(*recording))
            referenced.insert(*recording);
        else
            ++missing;
    }
    // Cannot wrap below zero, as `referenced` is a subset of `on_disk`. Rows and files are counted
    // differently: with five files, two rows naming the same one, one row naming another and one
    // row whose file is gone, `referenced` holds 2, `missing` is 1 and `orphans` is 3.
    const std::size_t orphans = on_disk.size() - referenced.size();
    if (missing != 0 || orphans != 0)
        log::info(kRecordingLog,
                  "Recording audit: {} DB row(s) reference missing files, {} orphan WAV file(s) not in history (kept untouched)",
                  missing, orphans);
}

}  // namespace brimvale::engine
