/*
 * Probes folders at start, keeps the first refusal in a state guarded by a mutex, and serves it
 * both as an answer to status() and as an event. Both use payload_of, so the page sees the same
 * shape either way.
 */
#include "data_folder_status.hpp"

#include "app_handle.hpp"
#include "data_paths.hpp"
#include "startup_notes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace brimvale::data_folder_status {
namespace {

struct State {
    std::mutex lock;
    std::optional<Unwritable> unwritable;
};

State& state() {
    static State s;
    return s;
}

nlohmann::json payload_of(const Unwritable& u) {
    return nlohmann::json{{"writable", false}, {"path", u.folder.string()}, {"error", u.error}};
}

}  // namespace

std::optional<Unwritable> find_unwritable_folder(platform::FileSystem& fs,
                                                 const std::vector<std::filesystem::path>& folders) {
    std::vector<std::filesystem::path> probed;
    for (const auto& folder : folders) {
        // Paths are compared as written: /a and /a/ count as two folders and are both probed.
        if (folder.empty() || std::find(probed.begin(), probed.end(), folder) != probed.end()) continue;
        probed.push_back(folder);
        if (const auto failure = data_paths::write_probe(fs, folder)) return Unwritable{folder, failure->message()};
    }
    return std::nullopt;
}

void check_at_start(platform::FileSystem& fs, const std::vector<std::filesystem::path>& folders) {
    // The probe touches the disk, so it runs before the lock is taken and status() does not wait
    // for it.
    auto found = find_unwritable_folder(fs, folders);
    // The note is built here because the move below takes the contents out of `found`.
    if (found) {
        startup_notes::push_startup_note(fmt::format(
            "{} cannot be written ({}): nothing can be saved this run (settings, history, recordings)",
            found->folder.string(), found->error));
    }
    std::lock_guard hold(state().lock);
    // A later check replaces the answer, and one that finds no refusal clears it.
    state().unwritable = std::move(found);
}

nlohmann::json status() {
    std::lock_guard hold(state().lock);
    if (!state().unwritable) return nlohmann::json{{"writable", true}};
    return payload_of(*state().unwritable);
}

void announce_if_unwritable() {
    nlohmann::json payload;
    {
        std::lock_guard hold(state().lock);
        if (!state().unwritable) return;
        payload = payload_of(*state().unwritable);
    }
    // Emitted from a copy after the lock is released, so a receiver that calls status() cannot
    // deadlock.
    app::emit_event(kDataFolderUnwritableEvent, payload);
}

void reset_for_testing() {
    std::lock_guard hold(state().lock);
    state().unwritable.reset();
}

}  // namespace brimvale::data_folder_status
