#include "settings/settings_cache.hpp"

#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_snapshot.hpp"
#include "data/store_reset_notices.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>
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
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    return "(missing)";
}

void store(Json value) {
    std::unique_lock lock(cache().mutex);
    cache().value = std::move(value);
}

// How long a file found damaged while the program runs is given before it
// is set aside: a program that writes settings.json in place is seen half
// way through its write, and its finished file is taken as it is.
constexpr auto kDamagedFileSettleTime = std::chrono::milliseconds(300);

std::optional<Json> cached_value() {
    std::shared_lock lock(cache().mutex);
    return cache().value;
}

// settings.corrupt.<seconds>.bak beside `path`, with ".<n>" before ".bak"
// when that name is taken: an earlier backup is never replaced.
fs::path unused_backup_path(const fs::path& path) {
    const auto seconds = unix_seconds_now();
    fs::path backup = path;
    for (int n = 0; n < 1000; ++n) {
        backup = path;
        backup.replace_extension(n == 0 ? fmt::format("corrupt.{}.bak", seconds)
                                        : fmt::format("corrupt.{}.{}.bak", seconds, n));
        std::error_code ec;  // a name that cannot be looked at counts as taken
        const auto status = fs::symlink_status(backup, ec);
        if (status.type() == fs::file_type::not_found) return backup;
    }
    return backup;
}

std::optional<Json> read_bundled_defaults() {
    const fs::path defaults_path = resolve_resource_path("settings.default.json");
    auto bytes = platform::file_system().read_file(defaults_path);
    if (!bytes || !utf8::is_valid(*bytes)) {
        const std::string why = bytes ? std::string(utf8::kInvalidUtf8) : bytes.error().message();
        log::error(kLogTarget, "Cannot read bundled defaults ({}); settings stay broken until fixed manually",
                   fmt::format("{}: {}", defaults_path.string(), why));
        return std::nullopt;
    }
    auto defaults = settings_json::parse(*bytes);
    if (!defaults) {
        log::error(kLogTarget, "Cannot read bundled defaults ({}); settings stay broken until fixed manually",
                   defaults.error());
        return std::nullopt;
    }
    return std::move(*defaults);
}

// One read of settings.json for the cache: the object, or why the file is
// damaged, or (neither) the error of a read that failed for another reason,
// such as a missing file.
struct CacheRead {
    std::optional<Json> value;
    std::optional<std::string> damage;
    std::error_code failure;
};

CacheRead read_for_cache(const fs::path& path) {
    auto text = read_settings_file(path);
    if (!text) return {std::nullopt, damage_of_read_failure(text.error()), text.error()};
    auto parsed = settings_json::parse(*text);
    if (!parsed) return {std::nullopt, parsed.error(), {}};
    if (!parsed->is_object()) return {std::nullopt, std::string(kNotAnObject), {}};
    return {std::move(*parsed), std::nullopt, {}};
}

}  // namespace

std::optional<Json> set_aside_damaged_settings(const fs::path& path, const std::string& why, bool settle) {
    SettingsFileHold hold;
    auto good = cached_value();
    if (good && settle) std::this_thread::sleep_for(kDamagedFileSettleTime);
    // Read again under the hold: its writer may have finished, or another
    // reader may have repaired it in the meantime.
    auto again = read_for_cache(path);
    if (again.value) {
        store(*again.value);
        return std::move(again.value);
    }
    if (!again.damage) {
        log::warn(kLogTarget, "settings.json could not be read again: {}", again.failure.message());
        return std::nullopt;
    }

    auto& disk = platform::file_system();
    const fs::path backup = unused_backup_path(path);
    // A readable file is copied, as its bytes may still matter to whoever
    // wrote it; anything else (a folder, a pipe, a device, a file too large
    // to read or that fails to read) is moved out of the way, which never
    // reads it.
    const bool unreadable = again.failure && again.failure != std::errc::illegal_byte_sequence;
    auto kept = unreadable ? disk.rename(path, backup) : disk.copy_file(path, backup);
    if (!kept) {
        log::error(kLogTarget, "settings.json is corrupt ({}) and the backup copy failed ({}); leaving the file untouched",
                   why, kept.error().message());
        return std::nullopt;
    }
    const bool running = good.has_value();
    if (running) {
        log::error(kLogTarget, "settings.json was damaged while running ({}); original preserved at {} — writing back "
                   "the settings in force", why, backup.string());
    } else {
        log::error(kLogTarget, "settings.json is corrupt ({}); original preserved at {} — recreating from defaults", why,
                   backup.string());
        good = read_bundled_defaults();
        if (!good) return std::nullopt;
    }
    if (auto written = write_settings_atomic(path, *good, true); !written) {
        log::error(kLogTarget, "Failed to rewrite settings.json from defaults: {}", written.error().display());
        return std::nullopt;
    }
    store(*good);
    if (running) {
        log::warn(kLogTarget, "settings.json rewritten with the settings in force after damage (backup: {})",
                  backup.string());
    } else {
        log::warn(kLogTarget, "settings.json recreated from defaults after corruption (backup: {})", backup.string());
    }
    store_reset_notices::announce_store_reset(store_reset_notices::kSettingsResetEvent,
                                              Json{{"backup", backup.string()}, {"reason", why}});
    return good;
}

std::optional<Json> cached_file_values() {
    auto value = cached_value();
    if (value && !value->is_object()) return std::nullopt;
    return value;
}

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
    if (it == value->end()) return std::nullopt;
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
    // The file hold first: the repair of a damaged file below takes it, and
    // writers that reload already hold it.
    SettingsFileHold hold;
    std::lock_guard reload_lock(reload_mutex());
    const fs::path path = settings_path();
    // Bytes that are not UTF-8, a file that is not a regular one or is too
    // large, or JSON that is not an object are as damaged as JSON that does
    // not parse: no setting can be read from them.
    auto read = read_for_cache(path);
    if (!read.value && !read.damage) {
        log::warn(kLogTarget, "Settings cache: failed to read {} — keeping previous valid cache: {}", path.string(),
                  read.failure.message());
        return;
    }
    if (read.value) {
        auto& parsed = read.value;
        log::info(kLogTarget, "Settings cache loaded from {} — insert_method={}, insert_chunk_size={}", path.string(),
                  text_or_missing(*parsed, "insert_method"), count_or_missing(*parsed, "insert_chunk_size"));
        store(std::move(*parsed));
        return;
    }
    log::warn(kLogTarget, "Settings cache: failed to parse {} — keeping previous valid cache: {}", path.string(),
              *read.damage);
    (void)set_aside_damaged_settings(path, *read.damage, true);
}

std::vector<std::pair<std::string, Json>> apply_setting_overrides(
    const std::vector<std::pair<std::string, Json>>& entries) {
    std::vector<std::pair<std::string, Json>> previous;
    previous.reserve(entries.size());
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
    for (const char* key : kBenchOverrideKeys) overrides().values.erase(key);
}

void reset_for_testing() {
    {
        std::unique_lock lock(overrides().mutex);
        overrides().values.clear();
    }
    std::unique_lock lock(cache().mutex);
    cache().value.reset();
}

}  // namespace brimvale::settings_cache

namespace brimvale {

SettingsSnapshot SettingsSnapshot::current() {
    using namespace settings_cache;
    Json values = Json::object();
    {
        std::shared_lock lock(cache().mutex);
        if (cache().value && cache().value->is_object()) values = *cache().value;
    }
    std::shared_lock lock(overrides().mutex);
    for (const auto& [key, value] : overrides().values) values[key] = value;
    return SettingsSnapshot(std::move(values));
}

}  // namespace brimvale
