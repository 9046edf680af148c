/*
 * Decides whether a value may be stored as one of the two models folder settings.
 * check_models_folder_setting tests the text first, then the resolved path, then what stands
 * there, and stops at the first refusal with its reason. A folder that exists passes if it is no
 * system folder; a missing one passes only if creatable_in_home finds its nearest existing parent
 * inside the home folder. Nothing is created here.
 */
#include "file_access/models_folder_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace brimvale::file_access {
namespace {

namespace fs = std::filesystem;

// Top-level system folders.
constexpr std::array<std::string_view, 14> kSystemFolders = {"etc", "usr",   "bin",   "sbin",   "lib",
                                                             "lib32", "lib64", "libx32", "boot", "dev",
                                                             "proc",  "sys",   "run",   "var"};

// Expects an absolute path without "..". /var/lib/x counts by its first component and /opt by
// having no second one, while /opt/models does not count.
bool is_system_folder(const fs::path& absolute) {
    auto it = absolute.begin();
    if (it == absolute.end() || *it != "/") return false;
    if (++it == absolute.end()) return true;  // the root itself
    const std::string top = it->string();
    if (top.empty()) return true;
    for (const auto name : kSystemFolders) {
        if (top == name) return true;
    }
    // A folder right below the root (/opt, /home, /srv, /mnt, ...) holds
    // other people's or other programs' files.
    return ++it == absolute.end() || it->empty();
}

// The home folder is resolved so that it can be compared with a canonical path. Unset, empty or
// unresolvable gives none, and then no missing folder is accepted.
std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(home, ec);
    if (ec || !canonical.has_relative_path()) return std::nullopt;  // a home of "/" widens nothing
    return canonical;
}

// Compared by component, not by character: /home/u2 is not within /home/u. The root counts as
// within itself.
bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// A folder that does not exist yet may be made only inside the home folder,
// below a folder that exists.
bool creatable_in_home(const fs::path& folder) {
    const auto home = home_folder();
    if (!home) return false;
    fs::path existing = folder;
    std::error_code ec;
    while (existing.has_relative_path() && !fs::exists(existing, ec)) existing = existing.parent_path();
    if (!fs::is_directory(existing, ec)) return false;
    // Resolving the parent that exists uncovers a link: ~/link/new with ~/link leading to /mnt/d
    // is judged as /mnt/d and refused.
    const fs::path canonical = fs::canonical(existing, ec);
    return !ec && within(canonical, *home);
}

}  // namespace

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, UTF-8 bytes such as 0xC3 would be negative and pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool is_models_folder_key(std::string_view key) { return key == "shared_models_path" || key == "local_models_path"; }

AppResult<void> check_models_folder_setting(const std::string& key, const nlohmann::json& value) {
    if (!is_models_folder_key(key) || !value.is_string()) return {};
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return {};
    const std::string shown = text.substr(0, kShownFolderChars);
    const auto refuse = [&](AppErrorReason why, std::string reason) {
        return tl::unexpected(AppError(AppErrorKind::Command, why, fmt::format("Invalid value for '{}': {}", key, reason)));
    };
    if (has_control_character(text)) return refuse(AppErrorReason::ControlCharacters, "a folder path cannot contain control characters");
    if (!text.starts_with('/')) return refuse(AppErrorReason::NotAbsolute, fmt::format("'{}' is not an absolute folder path", shown));
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::path(text), ec);
    if (ec) folder = fs::path(text).lexically_normal();
    // Both forms count: a link in the home folder to /usr/share is caught as resolved, and /opt is
    // caught as typed even where it links to /data/opt.
    if (is_system_folder(folder) || is_system_folder(fs::path(text).lexically_normal())) {
        return refuse(AppErrorReason::SystemFolder, fmt::format("'{}' is the file-system root or a system folder; choose a folder of your own for "
                                  "models",
                                  shown));
    }
    // A stat: a pipe or a device is never opened.
    const auto status = fs::status(folder, ec);
    if (!ec && fs::exists(status)) {
        if (!fs::is_directory(status)) return refuse(AppErrorReason::NotAFolder, fmt::format("'{}' is not a folder", shown));
        return {};
    }
    if (creatable_in_home(folder)) return {};
    return refuse(AppErrorReason::FolderNotCreatable, fmt::format("'{}' does not exist (a new models folder can only be made inside your home folder)",
                              shown));
}

}  // namespace brimvale::file_access
