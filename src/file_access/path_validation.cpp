/*
 * Turns a path text from the interface into a canonical path and accepts it only inside an allowed
 * root. The text is first screened as bytes, then resolved against the file system, then compared
 * with the roots component by component. The fixed roots are built once and shared for the life of
 * the process, while validate_user_path reads the model roots from the settings again on each
 * call. Both lists pass through normalise_roots before they are compared.
 */
#include "file_access/path_validation.hpp"

#include "file_access/models_folder_rules.hpp"

#include "data/data_paths.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/models_folder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>


#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace brimvale::file_access {
namespace {

namespace fs = std::filesystem;

constexpr auto kValidationLogTarget = "brimvale_lib::commands::validation";

AppError invalid(std::string message) { return AppError::command(std::move(message)); }

// Reads the link that Linux keeps to the running binary. If that fails the result is nothing, and
// static_allowed_roots goes on without this root.
std::optional<fs::path> executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// The canonical form when it exists, else the path as given.
fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

bool is_filesystem_root(const fs::path& path) { return path.has_root_path() && path.relative_path().empty(); }

// A final component that names an entry ("", "." and ".." do not).
bool names_an_entry(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

std::string joined(const std::vector<fs::path>& roots) {
    std::vector<std::string> texts;
    texts.reserve(roots.size());
    for (const auto& r : roots) texts.push_back(r.string());
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

}  // namespace

// Compares names only and does not touch the disk, so a ".." or a link left in `path` would count
// as an ordinary component. That is why both sides must be canonical first.
bool path_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A trailing separator of the root shows up as an empty component.
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

AppResult<void> check_path_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return tl::unexpected(invalid("Invalid path: path contains a NUL byte"));
    for (const char c : text) {
        // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would be negative,
        // compare below 0x20 and be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return tl::unexpected(invalid("Invalid path: path contains a control character"));
    }
    std::size_t start = 0;
    // A text ending in "/" leaves start equal to the size, so the last round sees an empty name
    // and breaks. Names are measured before the whole: a single name of 5000 bytes is reported as
    // a long name, not as a long path.
    while (start <= text.size()) {
        const auto slash = text.find('/', start);
        const auto end = slash == std::string_view::npos ? text.size() : slash;
        if (end - start > kMaxNameBytes) {
            return tl::unexpected(
                invalid(fmt::format("Invalid path: a name in the path is longer than {} bytes", kMaxNameBytes)));
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (text.size() > kMaxPathBytes) {
        return tl::unexpected(invalid(fmt::format("Invalid path: path is longer than {} bytes", kMaxPathBytes)));
    }
    return {};
}

AppResult<fs::path> canonical_user_path(std::string_view text) {
    if (text.empty()) return tl::unexpected(invalid("Invalid path: path cannot be empty"));
    if (auto checked = check_path_text(text); !checked) return tl::unexpected(checked.error());
    std::error_code ec;
    fs::path given(text);
    fs::path absolute = fs::absolute(given, ec);
    if (ec) absolute = given;
    fs::path canonical = fs::canonical(absolute, ec);
    if (!ec) return canonical;

    // Not there yet (a file about to be written): its parent must exist.
    fs::path trimmed = absolute;
    while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    // The loop above has dropped trailing slashes: "/home/u/new/" is now "/home/u/new", whose last
    // component is a name.
    if (!trimmed.has_relative_path()) {
        return tl::unexpected(invalid(fmt::format("Invalid path: cannot determine parent directory for '{}'", text)));
    }
    const fs::path name = trimmed.filename();
    // Joined to the canonical parent below, a last ".." would mislead path_within: "/home/u/.."
    // begins with "/home/u" but means "/home".
    if (!names_an_entry(name)) {
        return tl::unexpected(invalid(fmt::format("Invalid path: cannot determine file name for '{}'", text)));
    }
    fs::path parent = fs::canonical(trimmed.parent_path(), ec);
    if (ec) {
        return tl::unexpected(invalid(fmt::format("Invalid path: parent directory does not exist for '{}'", text)));
    }
    return parent / name;
}

AppResult<fs::path> validate_user_path_within(std::string_view text, const std::vector<fs::path>& roots) {
    auto canonical = canonical_user_path(text);
    if (!canonical) return canonical;
    for (const auto& root : roots) {
        if (path_within(*canonical, root)) return canonical;
    }
    // The resolved form goes only to the log. The error repeats the text as the caller gave it and
    // carries the reason OutsideRoots, which sets it apart from the "Invalid path" errors.
    log::warn(kValidationLogTarget, "[SECURITY] Path outside allowed roots blocked: '{}' (resolved to '{}')", text,
              canonical->string());
    return tl::unexpected(AppError(AppErrorKind::Command, AppErrorReason::OutsideRoots,
                                   fmt::format("Access denied: path '{}' is outside allowed directories", text)));
}

std::vector<fs::path> normalise_roots(const std::vector<fs::path>& candidates) {
    std::vector<fs::path> roots;
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        // Resolving comes before the tests, so a link to "/" is recognised as the root and two
        // spellings of one folder become one entry. A candidate still relative afterwards is
        // dropped, as it could not match an absolute path.
        fs::path root = canonical_or_given(candidate);
        if (is_filesystem_root(root) || !root.is_absolute()) continue;
        if (std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
        roots.push_back(std::move(root));
    }
    return roots;
}

const std::vector<fs::path>& static_allowed_roots() {
    // Runs on the first call only, and concurrent first callers wait for it. Later changes to HOME
    // or to the working folder do not alter the list.
    static const std::vector<fs::path> roots = [] {
        std::vector<fs::path> candidates;
        const char* home = std::getenv("USERPROFILE");
        if (home == nullptr) home = std::getenv("HOME");
        if (home != nullptr) candidates.emplace_back(home);
        std::error_code ec;
        if (fs::path tmp = fs::temp_directory_path(ec); !ec) candidates.push_back(tmp);
        if (auto exe = executable_dir()) candidates.push_back(*exe);
        if (fs::path cwd = fs::current_path(ec); !ec) candidates.push_back(cwd);
        candidates.push_back(data_paths::data_dir());
        candidates.push_back(data_paths::config_dir());
        auto list = normalise_roots(candidates);
        log::debug(kValidationLogTarget, "[SECURITY] Static allowed path roots: {}", joined(list));
        return list;
    }();
    return roots;
}

// Gives the folders as stored, neither resolved nor free of duplicates, so the result has to go
// through normalise_roots before any comparison.
std::vector<fs::path> model_roots() {
    std::vector<fs::path> roots;
    for (const char* engine : {"ggml", "parakeet", "gigaam"}) roots.push_back(settings_cache::engine_models_dir(engine));
    roots.push_back(data_paths::data_dir() / "models");
    // A system folder stored by an older version (or edited into the file)
    // is no root: the setting itself is refused today.
    auto add_folder = [&](const char* key) {
        const auto folder = settings_cache::get_str(key, "");
        // The empty test is needed as well, because the settings check succeeds for an empty
        // string.
        if (!folder.empty() && check_models_folder_setting(key, folder)) roots.emplace_back(folder);
    };
    add_folder("shared_models_path");
    if (settings_cache::get_bool("local_models_enabled", false)) add_folder("local_models_path");
    return roots;
}

AppResult<fs::path> validate_user_path(std::string_view path) {
    // A copy: the model roots appended here must not reach the shared list that
    // validate_user_data_path uses.
    std::vector<fs::path> roots = static_allowed_roots();
    for (auto& root : normalise_roots(model_roots())) roots.push_back(std::move(root));
    return validate_user_path_within(path, roots);
}

AppResult<fs::path> validate_user_data_path(std::string_view path) {
    return validate_user_path_within(path, static_allowed_roots());
}

AppResult<void> require_regular_file(const fs::path& path, std::string_view shown) {
    std::error_code ec;
    const auto status = fs::status(path, ec);  // a stat: never opens, so never waits on a pipe
    // The status call follows links, so a link is judged by its target. A stat that fails for
    // another reason, such as a folder that may not be searched, passes too.
    if (ec || status.type() == fs::file_type::not_found || fs::is_regular_file(status)) return {};
    return tl::unexpected(AppError::command(fmt::format("Not a regular file: '{}'", shown.substr(0, kShownPathChars))));
}

}  // namespace brimvale::file_access
