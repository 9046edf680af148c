/*
 * Turns change notices for the settings file into cache reloads. A notice passes through handle,
 * which looks for the file after a rename, lets should_reload weigh the kind of change against the
 * time of the program's own last write, then reloads the cache and tells the interface.
 * start_settings_watcher gives the caller a watch to own, while watch_settings_file keeps a single
 * one for the process.
 */
#include "settings/settings_watcher.hpp"

#include "app/app_handle.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/platform.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_file.hpp"

#include <mutex>

namespace brimvale::settings_watcher {
namespace {

namespace fs = std::filesystem;
using platform::FileChangeKind;

constexpr auto kLogTarget = "brimvale_lib::settings_watcher";

std::optional<std::uint64_t> system_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Cast to unsigned, a negative count would become a huge time and pass the own-write test.
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

class Watch final : public SettingsWatcher {
public:
    explicit Watch(std::unique_ptr<platform::FileWatch> watch) : watch_(std::move(watch)) {}
    ~Watch() override { watch_->stop(); }

private:
    std::unique_ptr<platform::FileWatch> watch_;
};

void handle(const fs::path& settings_file, const platform::Result<platform::FileChange>& change,
            const WatcherHooks& hooks) {
    if (!change) {
        log::warn(kLogTarget, "settings watcher error: {}", change.error());
        return;
    }
    bool exists = true;
    if (change->kind == FileChangeKind::Renamed) {
        // A rename notice does not say whether the file arrived or left, so the disk is asked. A
        // failed lookup counts as absent and reloads nothing.
        const auto kind = platform::file_system().kind(settings_file);
        exists = kind && *kind != platform::FileKind::Missing;
    }
    const auto now = hooks.now_ms ? hooks.now_ms() : system_now_ms();
    if (!should_reload(change->kind, exists, now, settings_cache::last_own_settings_write_ms())) return;

    log::info(kLogTarget, "settings.json changed externally — reloading cache");
    // Comes before the event, so a listener that reads settings on hearing it meets the refreshed
    // cache. The event follows even when the reload kept the old values, since the call reports no
    // result.
    settings_cache::reload_settings_cache();
    if (hooks.emit_changed) {
        hooks.emit_changed();
    } else {
        app::emit_event(kChangedExternallyEvent, nullptr);
    }
}

}  // namespace

bool should_reload(FileChangeKind kind, bool file_exists, std::optional<std::uint64_t> now_ms,
                   std::uint64_t last_own_write_ms) {
    // A save ends either with the file closed after writing or with a new
    // file renamed over it; the creation, truncation and writes before that
    // are the same save and would reload a half-written file.
    const bool counts = kind == FileChangeKind::Written || (kind == FileChangeKind::Renamed && file_exists);
    if (!counts || !now_ms) return false;
    // An own write stamped later than now gives 0 instead of an unsigned wrap. With an own write
    // at 10000, a notice at 11499 gives 1499 and is ignored; one at 11500 gives 1500 and reloads.
    const std::uint64_t since_own = *now_ms > last_own_write_ms ? *now_ms - last_own_write_ms : 0;
    return since_own >= kOwnWriteWindowMs;
}

std::unique_ptr<SettingsWatcher> start_settings_watcher(const fs::path& settings_file, platform::FileWatcher& watcher,
                                                        WatcherHooks hooks) {
    // The callback holds its own copies of the path and the hooks, because it runs after this call
    // has returned.
    auto watch = watcher.watch(settings_file, [settings_file, hooks](const auto& change) {
        handle(settings_file, change, hooks);
        if (hooks.on_handled) hooks.on_handled(change ? std::optional(change->kind) : std::nullopt);
    });
    if (!watch) {
        log::warn(kLogTarget, "settings watcher: failed to watch {}: {}", settings_file.string(), watch.error());
        return nullptr;
    }
    log::info(kLogTarget, "settings watcher: watching {} for external changes", settings_file.string());
    return std::make_unique<Watch>(std::move(*watch));
}

void watch_settings_file(const fs::path& settings_file) {
    // Kept for the life of the process; the watch runs on its own thread.
    // Never destroyed: the watch thread may be inside a callback at exit.
    static auto* mutex = new std::mutex();
    static auto* running = new std::unique_ptr<SettingsWatcher>();
    std::lock_guard lock(*mutex);
    // Later calls keep the first watch, whatever path they pass. After a failed start the pointer
    // is still null, so another call tries again.
    if (*running) return;
    *running = start_settings_watcher(settings_file, *platform::current_platform().file_watcher);
}

}  // namespace brimvale::settings_watcher
