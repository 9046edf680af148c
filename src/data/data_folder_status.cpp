/*
 * Tests whether a list of folders accepts writes and turns the result into a start-up note, a JSON
 * answer and an event. check_at_start produces the status value, which status_json and
 * announce_if_unwritable only read. Both build a refusal through payload_of, so a page gets the
 * same fields whichever way it learns of it.
 */
#include "data/data_folder_status.hpp"

#include "data/data_paths.hpp"
#include "app/events.hpp"
#include "data/startup_notes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brimvale::data_folder_status {
namespace {

nlohmann::json payload_of(const Unwritable& u) {
    return nlohmann::json{{"writable", false}, {"path", u.folder.string()}, {"error", u.error}};
}

}  // namespace

std::optional<Unwritable> find_unwritable_folder(platform::FileSystem& fs,
                                                 const std::vector<std::filesystem::path>& folders) {
    std::vector<std::filesystem::path> probed;
    for (const auto& folder : folders) {
        // Paths are compared as written, so /d and /d/ would each be probed. The first refusal
        // ends the loop, leaving later folders unprobed.
        if (folder.empty() || std::find(probed.begin(), probed.end(), folder) != probed.end()) continue;
        probed.push_back(folder);
        if (const auto failure = data_paths::write_probe(fs, folder)) return Unwritable{folder, failure->message()};
    }
    return std::nullopt;
}

DataFolderStatus check_at_start(platform::FileSystem& fs, const std::vector<std::filesystem::path>& folders) {
    auto found = find_unwritable_folder(fs, folders);
    if (found) {
        startup_notes::push_startup_note(fmt::format(
            "{} cannot be written ({}): nothing can be saved this run (settings, history, recordings)",
            found->folder.string(), found->error));
    }
    // Fills the first member, unwritable, by position; earlier_left stays empty here.
    return DataFolderStatus{std::move(found)};
}

nlohmann::json status_json(const DataFolderStatus& status) {
    auto answer = status.unwritable ? payload_of(*status.unwritable) : nlohmann::json{{"writable", true}};
    if (status.earlier_left) {
        answer["earlier_folder"] = {{"path", status.earlier_left->path.string()},
                                    {"in_use", status.earlier_left->in_use.string()}};
    }
    return answer;
}

void announce_if_unwritable(const DataFolderStatus& status, Events& events) {
    if (!status.unwritable) return;
    events.emit(kDataFolderUnwritableEvent, payload_of(*status.unwritable));
}

}  // namespace brimvale::data_folder_status
