#include "settings/settings_file.hpp"

#include "data/data_paths.hpp"
#include "log/log.hpp"
#include "platform/durable_write.hpp"
#include "platform/file_system.hpp"
#include "data/resource_path.hpp"
#include "settings/settings_cache.hpp"
#include "data/startup_notes.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>

namespace brimvale::settings_cache {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogTarget = "brimvale_lib::settings_cache";
constexpr auto kDefaultsResource = "settings.default.json";
constexpr unsigned kSettingsFileMode = 0600;

std::atomic<std::uint64_t> g_last_own_write_ms{0};

std::uint64_t unix_millis_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

tl::expected<std::string, std::error_code> read_text(const fs::path& path) { return read_settings_file(path); }

std::string describe(const std::error_code& ec) {
    if (auto damage = damage_of_read_failure(ec)) return *damage;
    return ec.message();
}

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

fs::path containing_folder(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Taken only through SettingsFileHold.
std::recursive_mutex& settings_file_lock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

tl::expected<std::string, std::error_code> read_settings_file(const fs::path& path) {
    auto bytes = platform::file_system().read_regular_file(path, kSettingsFileLimitBytes);
    if (!bytes) return tl::unexpected(bytes.error());
    if (!utf8::is_valid(*bytes)) return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return bytes;
}

std::optional<std::string> damage_of_read_failure(const std::error_code& ec) {
    if (!ec) return std::nullopt;
    if (ec == std::errc::illegal_byte_sequence) return std::string(utf8::kInvalidUtf8);
    if (ec == std::errc::not_supported) return std::string("not a regular file");
    if (ec == std::errc::file_too_large) return fmt::format("larger than {} KB", kSettingsFileLimitBytes / 1024);
    // A missing file is re-created; a shortage of descriptors or memory
    // passes. Any other failure (an I/O error, a file we may not read, a
    // loop of links) leaves a file that holds no settings for this run.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_files_open ||
        ec == std::errc::too_many_files_open_in_system || ec == std::errc::not_enough_memory ||
        ec == std::errc::interrupted || ec == std::errc::resource_unavailable_try_again ||
        ec == std::errc::no_buffer_space) {
        return std::nullopt;
    }
    return fmt::format("could not be read ({})", ec.message());
}

SettingsFileHold::SettingsFileHold() : lock_(settings_file_lock()) {}

fs::path settings_path() { return data_paths::settings_path(); }

std::uint64_t last_own_settings_write_ms() { return g_last_own_write_ms.load(); }

void mark_own_settings_write() { g_last_own_write_ms.store(unix_millis_now()); }

namespace {

// The file a write of settings.json replaces: the file itself, or, when it is
// a symbolic link (a settings file kept in a dotfiles folder), the file the
// chain of links leads to, so the link stays and its target gets the values.
// A loop of links, or one that cannot be read, is written over as it stands.
fs::path followed_link_target(const fs::path& path) {
    constexpr int kMaxLinkHops = 40;  // as the kernel's own limit
    fs::path at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code ec;
        const auto status = fs::symlink_status(at, ec);
        if (ec || !fs::is_symlink(status)) return at;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) return path;
        at = next.is_absolute() ? next : containing_folder(at) / next;
    }
    return path;
}

}  // namespace

AppResult<void> write_settings_atomic(const fs::path& given_path, const Json& value, bool stamp,
                                      platform::OpenFolder* folder) {
    // Only the program's own settings file is followed through a link; an
    // export is written where it was asked.
    const fs::path path = given_path == settings_path() ? followed_link_target(given_path) : given_path;
    auto text = settings_json::serialize(value);
    if (!text) return tl::unexpected(AppError::settings(fmt::format("Failed to serialize settings: {}", text.error())));
    if (text->size() > kSettingsFileLimitBytes) {
        return tl::unexpected(AppError::settings(fmt::format("Settings would take {} KB, more than the {} KB a settings file may hold",
                                                             text->size() / 1024, kSettingsFileLimitBytes / 1024)));
    }

    platform::DurableWriteOptions options;
    // Settings may hold URLs with credentials: readable by the user only.
    options.mode = kSettingsFileMode;
    options.folder = folder;
    if (stamp) options.before_rename = [] { mark_own_settings_write(); };
    // Pipes, some FUSE and network file systems cannot fsync; the data is
    // written all the same, and refusing here would make settings unwritable.
    options.on_flush_unsupported = [](std::error_code ec) {
        startup_notes::push_startup_note(
            fmt::format("temp settings was written but cannot be flushed here ({})", ec.message()));
    };
    auto written = platform::write_file_durably(path, *text, options);
    if (written) return {};
    const auto& e = written.error();
    const std::string temp = e.temp.string();
    const std::string why = e.error.message();
    switch (e.step) {
        case platform::DurableWriteStep::CreateTemp:
            // A read-only or full folder: the disk's trouble, whatever was asked.
            return tl::unexpected(AppError::settings(fmt::format("Failed to create temp settings {}: {}", temp, why))
                                      .with_code(ErrorCode::Storage));
        case platform::DurableWriteStep::Write:
        case platform::DurableWriteStep::Close:
            return tl::unexpected(AppError::settings(fmt::format("Failed to write temp settings {}: {}", temp, why))
                                      .with_code(ErrorCode::Storage));
        case platform::DurableWriteStep::Flush:
            return tl::unexpected(AppError::settings(fmt::format("Failed to fsync temp settings {}: {}", temp, why))
                                      .with_code(ErrorCode::Storage));
        case platform::DurableWriteStep::Rename:
            return tl::unexpected(AppError::settings(fmt::format("Failed to rename settings file: {}", why))
                                      .with_code(ErrorCode::Storage));
        case platform::DurableWriteStep::FlushFolder:
            // The new settings are in place; only their survival of a power
            // cut is in doubt, as with any folder that cannot be flushed.
            log::warn(kLogTarget, "settings.json written but its folder could not be flushed: {}", why);
            return {};
    }
    return {};
}

namespace {

// Writes the settings the cache holds to a settings.json found missing.
AppResult<std::string> write_back_held_settings(const fs::path& path, const Json& held) {
    const fs::path folder = containing_folder(path);
    if (auto made = platform::file_system().create_directories(folder); !made) {
        return tl::unexpected(AppError::settings(fmt::format(
            "settings.json is missing and its directory {} could not be created: {}", folder.string(),
            made.error().message())));
    }
    if (auto written = write_settings_atomic(path, held, true); !written) return tl::unexpected(written.error());
    log::warn(kLogTarget,
              "settings.json was removed while running — wrote back the settings in force to {}", path.string());
    auto text = read_text(path);
    if (!text) {
        return tl::unexpected(AppError::settings(
            fmt::format("Failed to read settings.json at {}: {}", path.string(), describe(text.error()))));
    }
    return std::move(*text);
}

}  // namespace

AppResult<std::string> recreate_settings_from_defaults(const fs::path& path) {
    if (auto again = read_text(path)) return std::move(*again);

    // Deleted while the program runs (by another program, or by hand): the
    // settings it still holds are the user's, so they are written back
    // rather than every setting reverting to its default.
    if (auto held = cached_file_values()) return write_back_held_settings(path, *held);

    Json content = Json::object();
    const fs::path defaults_path = resolve_resource_path(kDefaultsResource);
    if (auto defaults_text = read_text(defaults_path); !defaults_text) {
        log::warn(kLogTarget,
                  "settings.json is missing and the bundled defaults at {} could not be read ({}) — starting from an "
                  "empty one",
                  defaults_path.string(), describe(defaults_text.error()));
    } else if (auto parsed = settings_json::parse(*defaults_text); parsed && parsed->is_object()) {
        content = std::move(*parsed);
    } else {
        log::warn(kLogTarget,
                  "settings.json is missing and the bundled defaults at {} are not a JSON object — starting from an "
                  "empty one",
                  defaults_path.string());
    }

    const fs::path folder = containing_folder(path);
    if (auto made = platform::file_system().create_directories(folder); !made) {
        return tl::unexpected(AppError::settings(fmt::format(
            "settings.json is missing and its directory {} could not be created: {}", folder.string(),
            made.error().message())).with_code(ErrorCode::Storage));
    }
    if (auto written = write_settings_atomic(path, content, true); !written) return tl::unexpected(written.error());

    log::warn(kLogTarget,
              "settings.json was missing at {} — recreated it so the app stays usable; settings from before this "
              "point are lost",
              path.string());
    reload_settings_cache();

    auto text = read_text(path);
    if (!text) {
        return tl::unexpected(AppError::settings(
            fmt::format("Failed to read settings.json at {}: {}", path.string(), describe(text.error()))));
    }
    return std::move(*text);
}

namespace {

AppResult<std::string> read_settings_json_impl(bool take_lock) {
    const fs::path path = settings_path();
    auto text = read_text(path);
    std::optional<std::string> damage;
    if (text) {
        damage = settings_object_problem(*text);
        if (!damage) return std::move(*text);
    } else if (is_not_found(text.error())) {
        if (!take_lock) return recreate_settings_from_defaults(path);
        SettingsFileHold hold;
        return recreate_settings_from_defaults(path);
    } else {
        damage = damage_of_read_failure(text.error());
    }
    if (damage) {
        if (auto good = set_aside_damaged_settings(path, *damage, true)) {
            if (auto good_text = settings_json::serialize(*good)) return std::move(*good_text);
        }
    }
    if (text) return std::move(*text);
    return tl::unexpected(AppError::settings(
        fmt::format("Failed to read settings.json at {}: {}", path.string(), describe(text.error()))));
}

}  // namespace

AppResult<std::string> read_settings_json() { return read_settings_json_impl(false); }

AppResult<std::string> read_settings_json_locked() { return read_settings_json_impl(true); }

AppResult<Json> read_settings_object() {
    auto text = read_settings_json();
    if (!text) return tl::unexpected(text.error());
    auto parsed = settings_json::parse(*text);
    if (!parsed) return tl::unexpected(AppError::settings(fmt::format("Failed to parse settings: {}", parsed.error())));
    if (!parsed->is_object()) return tl::unexpected(AppError::settings("Settings is not a JSON object"));
    return std::move(*parsed);
}

AppResult<void> write_own_settings_object(const Json& settings) {
    if (auto written = write_settings_atomic(settings_path(), settings, true); !written) return written;
    reload_settings_cache();
    return {};
}

namespace {
constexpr auto kModelSizeLog = "brimvale_lib::engine::init";
}  // namespace

void persist_model_size(const std::string& model_id) {
    AppResult<void> outcome = [&]() -> AppResult<void> {
        SettingsFileHold hold;
        auto settings = read_settings_object();
        if (!settings) return tl::unexpected(settings.error());
        (*settings)["model_size"] = model_id;
        return write_own_settings_object(*settings);
    }();
    if (outcome)
        log::info(kModelSizeLog, "Setting '{}' synced to disk: '{}'", "model_size", model_id);
    else
        log::warn(kModelSizeLog, "Failed to sync setting '{}' to disk: {}", "model_size", outcome.error().display());
}

std::optional<Json> read_settings_object_from_disk() {
    auto text = read_text(settings_path());
    if (!text) return std::nullopt;
    auto parsed = settings_json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::optional<Json> read_setting_from_disk(const std::string& key) {
    auto object = read_settings_object_from_disk();
    if (!object) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end()) return std::nullopt;
    return *it;
}

}  // namespace brimvale::settings_cache
