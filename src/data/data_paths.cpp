/*
 * Decides which folders the process uses and hands out paths beneath them. resolve_data_paths
 * tries the environment override, a portable folder, the per-user folders and last the current
 * folder; data_paths runs it once on process_inputs and keeps the result. The path getters go
 * through data_paths, so the first one called can trigger the whole decision, including a move of
 * the earlier data folder. engine_models_dir and the two-argument create_data_dirs work from their
 * arguments instead.
 */
#include "data/data_paths.hpp"

#include "data/data_folder_move.hpp"

#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "data/startup_notes.hpp"
#include "data/store_reset_notices.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brimvale::data_paths {
namespace {

namespace fs = std::filesystem;

constexpr auto kLogTarget = "brimvale_lib::data_paths";
constexpr auto kProductFolder = "Brimvale";
// The installed layout's data folder, inside the product's configuration
// folder, before it moved to $XDG_DATA_HOME.
constexpr auto kEarlierDataFolder = "data";

// A variable that is set, non-empty and valid UTF-8; anything else counts as unset.
std::optional<std::string> usable_env(const DataPathsInputs& in, const char* name) {
    // With BRIMVALE_E2E=1 and an empty BRIMVALE_DATA_DIR, the override counts as unset and
    // resolve_data_paths refuses the run.
    auto value = in.env(name);
    if (!value || value->empty() || !utf8::is_valid(*value)) return std::nullopt;
    return value;
}

// Puts everything under one root: for /x, settings, data and cache share /x itself and logs go to
// /x/logs.
DataPaths rooted_layout(DataLayout::Kind kind, const fs::path& root) {
    DataPaths p;
    p.layout = {kind, root};
    p.config_dir = root;
    p.data_dir = root;
    p.logs_dir = root / "logs";
    p.cache_dir = root;
    return p;
}

// The marker must be a regular file, while anything present as settings.json is enough, so a
// folder already holding settings needs no marker. A failed lookup counts as absent.
bool is_portable_folder(platform::FileSystem& fs, const fs::path& folder) {
    const auto marker = fs.kind(folder / kPortableMarker);
    if (marker && *marker == platform::FileKind::Regular) return true;
    const auto settings = fs.kind(folder / "settings.json");
    return settings && *settings != platform::FileKind::Missing;
}

}  // namespace

tl::expected<DataPaths, std::string> resolve_data_paths(const DataPathsInputs& in) {
    // Automated-run guard: an automated run must never touch the real user folders.
    const auto e2e = in.env("BRIMVALE_E2E");
    const auto override_root = usable_env(in, "BRIMVALE_DATA_DIR");
    // Must come before the probe and the folder move below, since both write to disk. Only the
    // exact value 1 arms the guard.
    if (e2e && *e2e == "1" && !override_root) return tl::unexpected(std::string(kAutomatedRunWithoutDataDir));

    // Environment override, used exactly as given.
    if (override_root) return rooted_layout(DataLayout::Kind::EnvOverride, fs::path(*override_root));

    // Portable installation beside the executable.
    if (in.executable_path && in.executable_path->has_parent_path()) {
        const fs::path folder = in.executable_path->parent_path();
        if (is_portable_folder(*in.fs, folder)) {
            // Runs only for a folder that looks portable, so an ordinary program folder gets no
            // probe file. A refusal is noted and the per-user folders are tried next.
            const auto failure = write_probe(*in.fs, folder);
            if (!failure) return rooted_layout(DataLayout::Kind::Portable, folder);
            if (in.note) {
                in.note(fmt::format(
                    "portable marker at {} cannot hold data ({}): the directory refuses writes, or it is a share that "
                    "refuses to flush — where SQLite's WAL and every model download would fail. Using the installed "
                    "layout instead.",
                    folder.string(), failure->message()));
            }
        }
    }

    // Per-user folders.
    const platform::KnownFolders known = platform::xdg_known_folders(
        [&](std::string_view name) { return usable_env(in, std::string(name).c_str()); });
    const auto& roaming = known.config_home;
    const auto& local = known.cache_home;
    if (roaming && local) {
        DataPaths p;
        p.layout = {DataLayout::Kind::Installed, {}};
        p.config_dir = *roaming / kProductFolder / "config";
        // Data lives in $XDG_DATA_HOME; an earlier folder beside the
        // configuration moves there (or stays in use when it cannot).
        const fs::path earlier = *roaming / kProductFolder / kEarlierDataFolder;
        // The callback writes into p, so p has to outlive the settle_data_folder call.
        // earlier_left is set even when in.both_hold_data is empty.
        const MoveNotes notes{.warn = in.note,
                              .info = in.info,
                              .both_hold_data = [&](const fs::path& left, const fs::path& in_use) {
                                  p.earlier_left = left;
                                  if (in.both_hold_data) in.both_hold_data(left, in_use);
                              }};
        // With a configuration home of /c and a data home of /s, the earlier folder is
        // /c/Brimvale/data and the new one /s/Brimvale. Without a data home there is nowhere to
        // move to, so the earlier path is used.
        p.data_dir =
            known.data_home ? settle_data_folder(earlier, *known.data_home / kProductFolder, *in.fs, notes) : earlier;
        // Derived after the move is settled, so the logs follow whichever data folder is in use.
        p.logs_dir = p.data_dir / "logs";
        p.cache_dir = *local / kProductFolder / "cache";
        return p;
    }

    // Fallback: the current folder.
    const fs::path here = in.current_dir.value_or(fs::path("."));
    log::warn(kLogTarget, "per-user data folders are unavailable; using the current folder {}", here.string());
    DataPaths p = rooted_layout(DataLayout::Kind::Installed, here);
    p.layout.root.clear();
    return p;
}

DataPathsInputs process_inputs() {
    DataPathsInputs in;
    in.env = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    std::error_code ec;
    // A failed lookup leaves its optional empty: no executable path skips the portable check, and
    // no working folder makes the fallback use ".".
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) in.executable_path = exe;
    if (auto cwd = fs::current_path(ec); !ec) in.current_dir = cwd;
    in.fs = &platform::file_system();
    in.note = [](const std::string& note) { startup_notes::push_startup_note(note); };
    in.info = [](const std::string& note) { startup_notes::push_startup_note(note, log::Level::Info); };
    in.both_hold_data = [](const fs::path& earlier, const fs::path& current) {
        // The callback holds copies of both paths because the reference parameters end with this
        // call. The record is written there, not here, so announcing alone does not mark the user
        // as told.
        store_reset_notices::announce_store_reset(
            store_reset_notices::kDataFolderLeftEvent, {{"path", earlier.string()}, {"in_use", current.string()}},
            [earlier, current] {
                if (const auto failed = record_left_folder_told(earlier, current)) {
                    log::warn(kLogTarget,
                              "cannot record that the notice of the earlier data folder {} was shown ({}); the next "
                              "start shows it again",
                              earlier.string(), *failed);
                }
            });
    };
    return in;
}

namespace {
// Null until data_paths has built the value. The release store and acquire load ensure that a
// thread seeing the pointer also sees the filled DataPaths.
std::atomic<const DataPaths*> g_built{nullptr};
}

const DataPaths* data_paths_if_built() { return g_built.load(std::memory_order_acquire); }

const DataPaths& data_paths() {
    // Nothing called from this initialiser may call data_paths or a getter built on it:
    // re-entering a local static's initialisation is undefined behaviour.
    static const DataPaths paths = [] {
        auto resolved = resolve_data_paths(process_inputs());
        if (!resolved) {
            // Nothing may have been created yet, and no logger exists: the
            // message goes to the standard error stream and the process ends.
            std::fputs(resolved.error().c_str(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
            // _Exit skips atexit handlers and static destructors and need not flush streams, hence
            // the fflush before it.
            std::_Exit(1);
        }
        return std::move(*resolved);
    }();
    g_built.store(&paths, std::memory_order_release);
    return paths;
}

fs::path config_dir() { return data_paths().config_dir; }
fs::path data_dir() { return data_paths().data_dir; }
fs::path logs_dir() { return data_paths().logs_dir; }
fs::path settings_path() { return data_paths().config_dir / "settings.json"; }
fs::path recordings_dir() { return data_paths().data_dir / "recordings"; }
fs::path history_db_path() { return data_paths().data_dir / "history.db"; }
fs::path calibration_path() { return data_paths().data_dir / "calibration.json"; }
bool is_portable() { return data_paths().layout.kind == DataLayout::Kind::Portable; }

// The probe's own removal failure is ignored.
std::optional<std::error_code> write_probe(platform::FileSystem& fs, const fs::path& folder) {
    const fs::path probe = folder / kWriteProbe;
    std::optional<std::error_code> failure;
    // Chained so that the first failure is kept and later steps are skipped. The sync belongs to
    // the test because a share can accept a write yet refuse to flush.
    if (auto made = fs.create_directories(folder); !made) {
        failure = made.error();
    } else if (auto file = fs.open_for_write(probe); !file) {
        failure = file.error();
    } else {
        auto& f = **file;
        if (auto w = f.write("probe"); !w) {
            failure = w.error();
        } else if (auto s = f.sync(); !s) {
            failure = s.error();
        }
        // An opened file is closed even after a failed write or sync, but the close error counts
        // only when nothing failed earlier.
        if (auto c = f.close(); !c && !failure) failure = c.error();
    }
    (void)fs.remove(probe);
    return failure;
}

AppResult<void> create_data_dirs(const DataPaths& paths, platform::FileSystem& fs) {
    // In a rooted layout three of these four paths are the same folder, so this relies on
    // create_directories accepting one that exists.
    for (const fs::path* dir : {&paths.config_dir, &paths.data_dir, &paths.logs_dir, &paths.cache_dir}) {
        if (auto made = fs.create_directories(*dir); !made) {
            return tl::unexpected(AppError::io(made.error()));
        }
    }
    return {};
}

AppResult<void> create_data_dirs() { return create_data_dirs(data_paths(), platform::file_system()); }

fs::path engine_models_dir(const std::string& engine, const ModelsDirInputs& in, platform::FileSystem& fs) {
    auto exists = [&](const fs::path& p) {
        auto k = fs.kind(p);
        return k && *k != platform::FileKind::Missing;
    };
    auto is_dir = [&](const fs::path& p) {
        auto k = fs.kind(p);
        return k && *k == platform::FileKind::Directory;
    };
    auto populated = [&](const fs::path& p) { return is_dir(p) && fs.has_entries(p); };

    if (!in.shared_models_path.empty()) {
        const fs::path shared(in.shared_models_path);
        // An existing shared folder wins even when it has no subfolder for the engine yet.
        if (is_dir(shared)) return shared / engine;
        log::warn(kLogTarget, "shared_models_path {} does not exist, falling back to default", in.shared_models_path);
    }
    if (in.local_models_enabled && !in.local_models_path.empty()) {
        const fs::path local(in.local_models_path);
        // For local path /m and engine ggml, /m/ggml is used if present, otherwise /m itself, so
        // models placed directly there are reachable.
        if (exists(local / engine)) return local / engine;
        if (exists(local)) return local;
    }
    const fs::path standard = in.data_dir / "models" / engine;
    // Needs entries, not mere existence, so that an empty standard folder does not hide models
    // beside the executable. When neither is populated, the standard path is still the answer,
    // existing or not.
    if (populated(standard)) return standard;
    if (in.executable_dir) {
        const fs::path legacy = *in.executable_dir / "models" / engine;
        if (populated(legacy)) {
            log::info(kLogTarget, "engine_models_dir({}): using legacy exe-dir location {}", engine, legacy.string());
            return legacy;
        }
    }
    // The working folder is never searched: on this system it is whatever
    // folder the program was started from (the home folder, from the menu),
    // so a models folder there belongs to someone else.
    return standard;
}

}  // namespace brimvale::data_paths
