/*
 * Decides whether a path may be written, read or deleted, by comparing it with lists of folders.
 * Writing runs in two stages: check_write_target vets the path by name, then open_write_target
 * opens its folder and compares device and inode numbers, which also recognise bind mounts and
 * hard links. Reading makes both comparisons in one call, while deleting compares names only,
 * against the models roots. The forms without folder lists take them from static_allowed_roots(),
 * own_folders() and model_roots().
 */
#include "file_access/file_guards.hpp"

#include "file_access/path_validation.hpp"
#include "data/data_paths.hpp"
#include "log/log.hpp"
#include "data/resource_path.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace brimvale::file_access {
namespace {

namespace fs = std::filesystem;

constexpr auto kGuardLogTarget = "brimvale_lib::commands::validation";
// A resource file that every installation ships; its folder is the program's.
constexpr auto kResourceProbe = "settings.schema.json";

// Cuts the path to kShownPathChars bytes for the error texts; the log lines below take the full
// path.
std::string shown(std::string_view path) { return std::string(path.substr(0, kShownPathChars)); }

bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        if (path_within(path, root)) return true;
    }
    return false;
}

// The entry's own kind, a link not followed; not_found when absent.
fs::file_type entry_type(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return ec ? fs::file_type::not_found : status.type();
}

// Entries looked at when searching the program's folders for a file: the
// folders hold a few hundred files (the recordings, the models, the logs);
// the bound keeps one command short whatever they hold.
constexpr std::size_t kOwnFileSearchEntries = 100'000;

// Device and inode together name a file whatever path leads to it. With `follow` a link yields its
// target's identity, without it the link's own; there is no value when the stat fails.
std::optional<platform::FileIdentity> identity_of(const fs::path& path, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return platform::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

AppError refused_own(std::string_view path) {
    return AppError(AppErrorKind::Command, AppErrorReason::OwnFolder,
                    fmt::format("Refusing to write into the program's own folder: '{}'", shown(path)));
}

}  // namespace

bool is_own_file(const platform::FileIdentity& id, const std::vector<fs::path>& own) {
    // Counted over all folders together, so the bound holds for the whole call, not for each
    // folder.
    std::size_t seen = 0;
    for (const auto& folder : own) {
        // A fresh error for each folder: one that is missing or fails midway ends its own scan,
        // and the next is still searched.
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (++seen > kOwnFileSearchEntries) return false;
            std::error_code type_ec;
            // is_regular_file follows links, so a link to a regular file needs the second test; a
            // link is not another name of the inode.
            if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
            if (identity_of(it->path(), false) == id) return true;
        }
    }
    return false;
}

std::vector<fs::path> own_folders() {
    const auto& paths = data_paths::data_paths();
    std::vector<fs::path> folders = {paths.config_dir, paths.data_dir, paths.logs_dir, paths.cache_dir};
    if (auto exe = executable_dir()) folders.push_back(*exe);
    const fs::path resource = resolve_resource_path(kResourceProbe);
    // A relative answer names no fixed folder, so only an absolute one adds the probe's parent to
    // the list.
    if (resource.is_absolute() && resource.has_parent_path()) folders.push_back(resource.parent_path());
    return normalise_roots(folders);
}

AppResult<fs::path> check_write_target(std::string_view path, const std::vector<fs::path>& allowed,
                                       const std::vector<fs::path>& own) {
    auto target = validate_user_path_within(path, allowed);
    if (!target) return target;
    // `target` is already resolved, so a link in a permitted folder that leads to, say, the data
    // folder is caught here under its real name.
    if (inside_any(*target, own)) {
        log::warn(kGuardLogTarget, "[SECURITY] Write into the program's own folder blocked: '{}' (resolved to '{}')", path,
                  target->string());
        return tl::unexpected(refused_own(path));
    }
    // A canonical path that still names a link is one whose target is
    // missing: writing through it would create a file wherever it points.
    const auto type = entry_type(*target);
    if (type != fs::file_type::not_found && type != fs::file_type::regular) {
        return tl::unexpected(AppError::command(fmt::format("Not a regular file: '{}'", shown(path))));
    }
    return target;
}

AppResult<fs::path> check_write_target(std::string_view path) {
    return check_write_target(path, static_allowed_roots(), own_folders());
}

AppResult<WriteTarget> open_write_target(std::string_view path, const std::vector<fs::path>& allowed,
                                         const std::vector<fs::path>& own) {
    auto target = check_write_target(path, allowed, own);
    if (!target) return tl::unexpected(target.error());
    // From here on the folder is held open and the entry is looked up through it, so renaming a
    // path afterwards does not change which folder is meant.
    auto folder = platform::file_system().open_folder_without_links(target->parent_path());
    if (!folder) {
        log::warn(kGuardLogTarget, "[SECURITY] Folder of a write target cannot be opened without links: '{}': {}",
                  target->string(), folder.error().message());
        return tl::unexpected(AppError::command(fmt::format("Invalid path: the folder of '{}' cannot be opened: {}",
                                                            shown(path), folder.error().message())));
    }
    // The folder as opened, by identity: a bind mount or a rename can put an
    // own folder under another name.
    if (auto id = (*folder)->identity()) {
        // Links are followed because the opened folder is a real directory: an own folder listed
        // under a link would otherwise give the link's identity and never match.
        for (const auto& mine : own) {
            if (identity_of(mine, true) == *id) return tl::unexpected(refused_own(path));
        }
    }
    auto entry = (*folder)->entry(target->filename().string());
    if (!entry) {
        return tl::unexpected(AppError::command(fmt::format("Invalid path: the folder of '{}' cannot be opened: {}",
                                                            shown(path), entry.error().message())));
    }
    using Kind = platform::FolderEntry::Kind;
    // The entry may have changed since check_write_target looked, so its kind is tested again,
    // this time through the open folder.
    if (entry->kind != Kind::Missing && entry->kind != Kind::Regular) {
        return tl::unexpected(AppError::command(fmt::format("Not a regular file: '{}'", shown(path))));
    }
    // Only a file with another name somewhere can be one of the program's.
    if (entry->kind == Kind::Regular && entry->links > 1 && is_own_file(entry->identity, own)) {
        log::warn(kGuardLogTarget, "[SECURITY] Write onto a hard link to the program's own file blocked: '{}'", path);
        return tl::unexpected(refused_own(path));
    }
    return WriteTarget{std::move(*target), std::move(*folder)};
}

AppResult<WriteTarget> open_write_target(std::string_view path) {
    return open_write_target(path, static_allowed_roots(), own_folders());
}

AppResult<void> check_read_target(const fs::path& canonical, std::string_view shown_path,
                                  const std::vector<fs::path>& own) {
    auto refuse = [&] {
        log::warn(kGuardLogTarget, "[SECURITY] Read of the program's own file blocked: '{}'", shown_path);
        // The code is set by hand because this error carries no reason from which code() could
        // take it, whereas refused_own gives OwnFolder.
        return tl::unexpected(
            AppError::command(fmt::format("Refusing to read the program's own file: '{}'", shown(shown_path)))
                .with_code(ErrorCode::RefusedPath));
    };
    if (inside_any(canonical, own)) return refuse();
    struct stat st {};
    // A link count of 1 means the inode has no other name, so the folder search, which can visit
    // many entries, runs only for hard-linked files.
    if (::stat(canonical.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
        is_own_file({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, own)) {
        return refuse();
    }
    return {};
}

AppResult<void> check_read_target(const fs::path& canonical, std::string_view shown_path) {
    return check_read_target(canonical, shown_path, own_folders());
}

AppResult<void> check_delete_target(const fs::path& path, const std::vector<fs::path>& roots) {
    const std::string text = path.string();
    std::error_code ec;
    // Never normalised by text: "a/link/../x" is removed where the link
    // leads, so its folder is resolved as the file system resolves it.
    fs::path absolute = fs::absolute(path, ec);
    while (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    const fs::path name = absolute.filename();
    // Only the parent is resolved. With /m/link leading to /data/x, "/m/link" stays the entry
    // /m/link, while "/m/link/../y" becomes /data/y and fails the test against the root /m.
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    const bool named = !name.empty() && name != "." && name != "..";
    bool inside = false;
    if (!ec && named) {
        const fs::path entry = folder / name;
        for (const auto& root : normalise_roots(roots)) {
            // The root itself is excluded: deleting /m would take away all its models at once.
            if (path_within(entry, root) && entry != root) inside = true;
        }
    }
    if (!inside) {
        log::warn(kGuardLogTarget, "[SECURITY] Deletion outside the models folders blocked: '{}'", text);
        return tl::unexpected(AppError::command(
            fmt::format("Refusing to delete '{}': it is not inside the models folders", shown(text))));
    }
    // The link is typed, not its target, so a link that leads nowhere can still be removed; a
    // missing entry comes back as not_found and is refused.
    const auto type = entry_type(folder / name);
    if (type == fs::file_type::regular || type == fs::file_type::directory || type == fs::file_type::symlink) return {};
    return tl::unexpected(
        AppError::command(fmt::format("Refusing to delete '{}': not a model file or folder", shown(text))));
}

AppResult<void> check_model_delete_target(const fs::path& path) { return check_delete_target(path, model_roots()); }

}  // namespace brimvale::file_access
