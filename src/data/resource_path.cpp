/*
 * Builds an ordered list of candidate paths and returns the first that exists. The one-argument
 * overload takes the executable's and the working folder from the running process and hands them
 * to the full one.
 */
#include "data/resource_path.hpp"

#include "platform/file_system.hpp"

#include <vector>

namespace brimvale {

namespace fs = std::filesystem;

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // On failure the caller gets no folder, and the four candidates based on it drop out.
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// For /usr/bin this gives /usr/share/brimvale.
fs::path installed_resource_dir(const fs::path& exe_dir) { return exe_dir.parent_path() / "share" / "brimvale"; }

fs::path resolve_resource_path(const std::string& name, const std::optional<fs::path>& exe_dir,
                               const std::optional<fs::path>& cwd, platform::FileSystem& fs) {
    std::vector<fs::path> candidates;
    if (exe_dir) {
        candidates.push_back(*exe_dir / name);
        candidates.push_back(*exe_dir / "resources" / name);
        candidates.push_back(*exe_dir / "resources" / "_up_" / name);
        candidates.push_back(installed_resource_dir(*exe_dir) / name);
    }
    if (cwd) {
        candidates.push_back(*cwd / name);
        candidates.push_back(cwd->parent_path() / name);
    }
    for (const auto& candidate : candidates) {
        const auto kind = fs.kind(candidate);
        if (kind && *kind != platform::FileKind::Missing) return candidate;
    }
    return fs::path(name);
}

fs::path resolve_resource_path(const std::string& name) {
    std::error_code ec;
    std::optional<fs::path> cwd;
    // current_path can fail, for instance when the working folder was deleted; both working-folder
    // candidates are then skipped.
    if (auto here = fs::current_path(ec); !ec) cwd = here;
    return resolve_resource_path(name, executable_dir(), cwd, platform::file_system());
}

}  // namespace brimvale
