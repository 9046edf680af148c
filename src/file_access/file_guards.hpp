#pragma once
// The two checks every command runs before it changes a file the interface
// named: "may write here" (a file the user chose for an export or a save)
// and "may delete this" (a model's file or folder). Both look at the path's
// canonical form, so a link or a "../" cannot point around them, and neither
// ever opens the entry, so a pipe cannot make the caller wait.
// Log target `brimvale_lib::commands::validation`.

#include "errors/app_error.hpp"
#include "platform/file_system.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace brimvale::file_access {

// The program's own folders, canonical where possible: the configuration,
// data, logs and cache folders, the executable's folder and the folder that
// holds its resource files. Nothing the user chooses may be written there.
std::vector<std::filesystem::path> own_folders();

// "May write here": `path` is canonicalised (a file not written yet through
// its canonical parent), must lie inside one of `allowed` and outside every
// folder of `own`, and must name a regular file or nothing yet (a folder, a
// pipe, a device, a socket or a link that leads nowhere is refused).
// Answers the canonical path, which the caller must write.
// Errors (Command): the texts of validate_user_path_within;
// "Refusing to write into the program's own folder: '<path>'";
// "Not a regular file: '<path>'".
AppResult<std::filesystem::path> check_write_target(std::string_view path,
                                                    const std::vector<std::filesystem::path>& allowed,
                                                    const std::vector<std::filesystem::path>& own);

// The same check with this process's user-data roots and own folders.
AppResult<std::filesystem::path> check_write_target(std::string_view path);

// A file the user chose, ready to be written through its folder held open.
struct WriteTarget {
    std::filesystem::path path;  // canonical, as check_write_target answers it
    std::unique_ptr<platform::OpenFolder> folder;
};

// check_write_target, then the target's folder opened without following any
// link (platform::FileSystem::open_folder_without_links), so a folder swapped
// for a link after the check is never written into; then checked again by
// device and inode: the folder must not be one of `own`, and a file already
// there must be none of the files inside `own` (a hard link to the history
// or the settings is refused as the file itself would be). The caller writes
// a new file in `folder` and renames it over the name (write_file_durably
// with DurableWriteOptions::folder), never opening the existing file.
// Errors (Command): those of check_write_target;
// "Invalid path: the folder of '<path>' cannot be opened: <why>".
AppResult<WriteTarget> open_write_target(std::string_view path, const std::vector<std::filesystem::path>& allowed,
                                         const std::vector<std::filesystem::path>& own);
AppResult<WriteTarget> open_write_target(std::string_view path);

// True when the file `id` is one of the files inside the folders `own`
// (searched to a bounded number of entries).
bool is_own_file(const platform::FileIdentity& id, const std::vector<std::filesystem::path>& own);

// "May read this and hand it out": `canonical` (a path the intake vetted)
// must lie outside every folder of `own` and be none of their files by
// device and inode. Error (Command):
// "Refusing to read the program's own file: '<shown>'".
AppResult<void> check_read_target(const std::filesystem::path& canonical, std::string_view shown,
                                  const std::vector<std::filesystem::path>& own);
AppResult<void> check_read_target(const std::filesystem::path& canonical, std::string_view shown);

// "May delete this": `path` (its folder canonicalised, its last component
// not followed, so a link inside a models folder is removed as a link) must
// lie strictly inside one of `roots` and be a regular file, a folder or a
// link. Errors (Command):
// "Refusing to delete '<path>': it is not inside the models folders";
// "Refusing to delete '<path>': not a model file or folder".
AppResult<void> check_delete_target(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& roots);

// The same check against this process's model roots (model_roots()).
AppResult<void> check_model_delete_target(const std::filesystem::path& path);

}  // namespace brimvale::file_access
