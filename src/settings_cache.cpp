/*
 * Holds the settings in memory as one JSON value, with a map of overrides laid over it. Reads try
 * the overrides first and then the cached value, which a reload replaces as a whole. Reloads run
 * one at a time under their own mutex; the cache and the overrides have a shared mutex each, and
 * these two are never held together. A damaged file is rebuilt from the bundled defaults only
 * while nothing has been loaded yet.
 */
#include "settings_cache.hpp"

#include "log.hpp"
#include "platform/file_system.hpp"
#include "resource_path.hpp"
#include "settings_file.hpp"
#include "settings_snapshot.hpp"
#include "store_reset_notices.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace brimvale::settings_cache {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogTarget = "brimvale_lib::settings_cache";
constexpr auto kNotAnObject = "settings.json does not hold a JSON object";

// The keys the benchmark shadows while it runs.
// transcribe_language too: the benchmark pins the clip's language on it,
// since recognition reads that key rather than the interface's `language`.
constexpr const char* kBenchOverrideKeys[] = {"service",    "whisper_accelerator", "ort_accelerator",    "gpu_device",
                                              "model_size", "language",            "transcribe_language", "custom_words"};

struct Cache {
    std::shared_mutex mutex;
    // Empty until a first load or recovery succeeds. That emptiness is what lets
    // reload_settings_cache start the recovery.
    std::optional<Json> value;
};
struct Overrides {
    std::shared_mutex mutex;
    std::map<std::string, Json> values;
};

Cache& cache() {
    static Cache instance;
    return instance;
}
Overrides& overrides() {
    static Overrides instance;
    return instance;
}

// Serialises whole reloads, so that a slower reader can never swap in an
// older read of the file over a newer one (the watcher and a writer may
// reload at the same moment), and so that the first-load recovery runs once.
std::mutex& reload_mutex() {
    static std::mutex m;
    return m;
}

std::int64_t unix_seconds_now() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

std::string text_or_missing(const Json& object, const char* key) {
    if (!object.is_object()) return "(missing)";
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return "(missing)";
    return it->get<std::string>();
}

std::string count_or_missing(const Json& object, const char* key) {
    if (!object.is_object()) return "(missing)";
    auto it = object.find(key);
    if (it == object.end()) return "(missing)";
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    // The JSON library keeps signed and unsigned integers apart, so a count of zero or more may
    // also arrive as signed. Negative numbers read as missing.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    return "(missing)";
}

void store(Json value) {
    std::unique_lock lock(cache().mutex);
    cache().value = std::move(value);
}

bool cache_loaded() {
    std::shared_lock lock(cache().mutex);
    return cache().value.has_value();
}

// First load with a corrupt file: keep a copy of the bytes, then start over
// from the bundled defaults.
void recover_from_corrupt_file(const fs::path& path, const std::string& parse_error) {
    auto& disk = platform::file_system();
    fs::path backup = path;
    // Replaces the last extension, so "settings.json" at second 1700000000 becomes
    // "settings.corrupt.1700000000.bak" in the same folder.
    backup.replace_extension(fmt::format("corrupt.{}.bak", unix_seconds_now()));
    // The copy must succeed before anything else happens, because the rewrite below destroys the
    // only other copy of the damaged bytes.
    if (auto copied = disk.copy_file(path, backup); !copied) {
        log::error(kLogTarget, "settings.json is corrupt ({}) and the backup copy failed ({}); leaving the file untouched",
                   parse_error, copied.error().message());
        return;
    }
    log::error(kLogTarget, "settings.json is corrupt ({}); original preserved at {} — recreating from defaults",
               parse_error, backup.string());

    const fs::path defaults_path = resolve_resource_path("settings.default.json");
    auto bytes = disk.read_file(defaults_path);
    if (!bytes || !utf8::is_valid(*bytes)) {
        const std::string why = bytes ? std::string(utf8::kInvalidUtf8) : bytes.error().message();
        log::error(kLogTarget, "Cannot read bundled defaults ({}); settings stay broken until fixed manually",
                   fmt::format("{}: {}", defaults_path.string(), why));
        return;
    }
    auto defaults = settings_json::parse(*bytes);
    if (!defaults) {
        log::error(kLogTarget, "Cannot read bundled defaults ({}); settings stay broken until fixed manually",
                   defaults.error());
        return;
    }
    // The disk comes before the cache. If the write fails, the cache stays empty and the next
    // reload that finds the file damaged tries the recovery again.
    if (auto written = write_settings_atomic(path, *defaults, true); !written) {
        log::error(kLogTarget, "Failed to rewrite settings.json from defaults: {}", written.error().display());
        return;
    }
    store(std::move(*defaults));
    log::warn(kLogTarget, "settings.json recreated from defaults after corruption (backup: {})", backup.string());
    store_reset_notices::announce_store_reset(store_reset_notices::kSettingsResetEvent,
                                              Json{{"backup", backup.string()}, {"reason", parse_error}});
}

}  // namespace

std::optional<Json> get(const std::string& key) {
    {
        std::shared_lock lock(overrides().mutex);
        auto it = overrides().values.find(key);
        if (it != overrides().values.end()) return it->second;
    }
    std::shared_lock lock(cache().mutex);
    const auto& value = cache().value;
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find(key);
    // Only an absent key gives nothing. A key that holds JSON null is returned as a null value, a
    // difference that get_or_null removes.
    if (it == value->end()) return std::nullopt;
    // Copied while the shared lock is held, so a later reload cannot change what the caller
    // received.
    return *it;
}

std::string get_str(const std::string& key, const std::string& fallback) {
    return settings_value::as_str(get(key), fallback);
}

bool get_bool(const std::string& key, bool fallback) { return settings_value::as_bool(get(key), fallback); }

std::uint64_t get_u64(const std::string& key, std::uint64_t fallback) {
    return settings_value::as_u64(get(key), fallback);
}

double get_f64(const std::string& key, double fallback) { return settings_value::as_f64(get(key), fallback); }

Json get_or_null(const std::string& key) {
    auto v = get(key);
    return v ? std::move(*v) : Json(nullptr);
}

void reload_settings_cache() {
    std::lock_guard reload_lock(reload_mutex());
    const fs::path path = settings_path();
    auto bytes = platform::file_system().read_file(path);
    // A file that cannot be read returns before the recovery is reached, so only content that was
    // read and rejected can lead to a rewrite.
    if (!bytes) {
        log::warn(kLogTarget, "Settings cache: failed to read {} — keeping previous valid cache: {}", path.string(),
                  bytes.error().message());
        return;
    }
    // Bytes that are not UTF-8, or JSON that is not an object, are as
    // damaged as JSON that does not parse: no setting can be read from them.
    tl::expected<Json, std::string> parsed = tl::unexpected(std::string(utf8::kInvalidUtf8));
    // The result starts out as the UTF-8 error, and only valid bytes are handed to the parser to
    // replace it.
    if (utf8::is_valid(*bytes)) parsed = settings_json::parse(*bytes);
    if (parsed && !parsed->is_object()) parsed = tl::unexpected(std::string(kNotAnObject));
    if (parsed) {
        log::info(kLogTarget, "Settings cache loaded from {} — insert_method={}, insert_chunk_size={}", path.string(),
                  text_or_missing(*parsed, "insert_method"), count_or_missing(*parsed, "insert_chunk_size"));
        // Comes after the log line, which still reads from the parsed value that is moved away
        // here.
        store(std::move(*parsed));
        return;
    }
    log::warn(kLogTarget, "Settings cache: failed to parse {} — keeping previous valid cache: {}", path.string(),
              parsed.error());
    // A file that breaks while the program runs is left alone: the last good
    // settings stay in force until someone repairs it.
    if (cache_loaded()) return;
    recover_from_corrupt_file(path, parsed.error());
}

// Answers the earlier override of each key, null where there was none, so passing the answer back
// undoes the change. Setting "language" with no override before answers null, and applying that
// null erases the key. This holds for distinct keys: a repeated one records the value its first
// entry has just set.
std::vector<std::pair<std::string, Json>> apply_setting_overrides(
    const std::vector<std::pair<std::string, Json>>& entries) {
    std::vector<std::pair<std::string, Json>> previous;
    previous.reserve(entries.size());
    // One exclusive lock spans all entries, so a snapshot sees the whole set of changes or none of
    // it.
    std::unique_lock lock(overrides().mutex);
    auto& values = overrides().values;
    for (const auto& [key, value] : entries) {
        auto it = values.find(key);
        previous.emplace_back(key, it == values.end() ? Json(nullptr) : it->second);
        if (value.is_null()) {
            values.erase(key);
        } else {
            values[key] = value;
        }
    }
    return previous;
}

void set_setting_override(const std::string& key, const std::string& value) {
    std::unique_lock lock(overrides().mutex);
    overrides().values[key] = value;
}

void clear_bench_overrides() {
    std::unique_lock lock(overrides().mutex);
    // Erases these keys whoever set them and does not bring back an earlier override. Overrides of
    // other keys stay.
    for (const char* key : kBenchOverrideKeys) overrides().values.erase(key);
}

void reset_for_testing() {
    {
        std::unique_lock lock(overrides().mutex);
        overrides().values.clear();
    }
    std::unique_lock lock(cache().mutex);
    // The next reload then counts as a first load again, with recovery from a damaged file
    // allowed.
    cache().value.reset();
}

}  // namespace brimvale::settings_cache

namespace brimvale {

SettingsSnapshot SettingsSnapshot::current() {
    using namespace settings_cache;
    Json values = Json::object();
    {
        std::shared_lock lock(cache().mutex);
        // Without a cached object the snapshot starts from an empty one, so the overrides below
        // can still be assigned by key.
        if (cache().value && cache().value->is_object()) values = *cache().value;
    }
    // Taken after the cache lock is released, so the overrides may be slightly newer than the
    // copied settings.
    std::shared_lock lock(overrides().mutex);
    for (const auto& [key, value] : overrides().values) values[key] = value;
    return SettingsSnapshot(std::move(values));
}

}  // namespace brimvale
