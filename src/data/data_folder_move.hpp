#pragma once
// The installed layout's data folder moved from beside the configuration
// ($XDG_CONFIG_HOME/Brimvale/data) to $XDG_DATA_HOME/Brimvale. An existing
// earlier folder is moved once, at the first start that finds it, by a single
// rename: a folder of several GB of models is never copied, so a crash at any
// point leaves it whole in one place or the other. Where the rename cannot be
// done (another file system, a refusal), the earlier folder stays in use.
// A new place that holds entries but none of the program's stores (a stray
// "logs" folder, a ".directory" file) takes the earlier folder's entries by
// rename, one by one. A record in the moved folder (kMoveRecord) names the
// earlier place until the link is left there, so that a start killed half
// way through either move finishes it. When both places hold the program's
// stores, nothing moves and the user is told once (kLeftNoticeRecord).
// Both records are read only as plain small files (read_record_file):
// anything else at their names is no record, said once as a warning.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brimvale::platform {
class FileSystem;
}

namespace brimvale::data_paths {

// The record of a move under way: the earlier folder's path.
inline constexpr const char* kMoveRecord = ".data-folder-move";

// The record, at the new place, that the user was told the earlier folder
// was left as it was: that folder's path.
inline constexpr const char* kLeftNoticeRecord = ".earlier-data-folder-told";

// What the move has to say.
struct MoveNotes {
    // A problem, or a folder left as it was (a warning).
    std::function<void(const std::string&)> warn;
    // A move that went through, its link left (information).
    std::function<void(const std::string&)> info;
    // Both places hold stores and the user has not been told so yet (no
    // kLeftNoticeRecord at `current` naming `earlier`): `earlier` was left
    // as it was and `current` is in use.
    std::function<void(const std::filesystem::path& earlier, const std::filesystem::path& current)> both_hold_data;
};

// The data folder to use, given the earlier folder and the current one:
//   - no earlier folder (or a link already pointing at `current`): `current`;
//   - the earlier folder renamed to `current` (which may be missing or an
//     empty folder; its parent is created): `current`, an information note
//     saying where it went, and a symbolic link left at `earlier` pointing
//     at `current`, so that paths stored in settings (a local LLM's file)
//     still resolve (a link that cannot be left makes the note a warning);
//   - the rename refused (another file system, no right to write, something
//     not a folder at `current`), or `earlier` is a link of the user's own:
//     `earlier`, with a note saying why;
//   - `current` holds entries but none of the stores (settings.json,
//     history.db, models, recordings): the entries of `earlier` are renamed
//     into it one by one (a folder present at both places is merged, a name
//     taken otherwise gets a free ".earlier" name), then the link as above;
//     history.db goes before its -wal and -shm, and a history.db-wal or -shm
//     at `current` without a history.db beside it (another database's logs)
//     is first renamed to a free "<name>.orphan" name, with a warning that
//     names it, so that the history never meets logs not its own (when that
//     cannot be done, `earlier` stays in use);
//   - `earlier` missing and `current` holding the record naming it (a start
//     killed before the link): the link is left now, with a note;
//   - both hold data: `current`, with a warning that `earlier` was left
//     alone at every start, and `both_hold_data` until the user was told.
// Never copies, never deletes a file; every other note is a warning.
std::filesystem::path settle_data_folder(const std::filesystem::path& earlier, const std::filesystem::path& current,
                                         platform::FileSystem& fs, const MoveNotes& notes);

// Leaves kLeftNoticeRecord at `current` naming `earlier`, once the user was
// told that both places hold data. The error when the record cannot be
// written: the next start then tells again.
std::optional<std::string> record_left_folder_told(const std::filesystem::path& earlier,
                                                   const std::filesystem::path& current);

}  // namespace brimvale::data_paths
