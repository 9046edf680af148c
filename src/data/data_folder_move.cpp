#include "data/data_folder_move.hpp"

#include "platform/file_system.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace brimvale::data_paths {
namespace {

namespace fs = std::filesystem;

// The link's target as an absolute, normalised path (a relative target is
// relative to the link's folder).
fs::path resolved_target(const fs::path& link, const fs::path& target) {
    const fs::path absolute = target.is_absolute() ? target : link.parent_path() / target;
    return absolute.lexically_normal();
}

bool same_path(const fs::path& a, const fs::path& b) {
    auto normal = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        // "/a/b/" and "/a/b" name one folder.
        if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
        return n;
    };
    return normal(a) == normal(b);
}

}  // namespace

fs::path settle_data_folder(const fs::path& earlier, const fs::path& current, platform::FileSystem& fs,
                            const std::function<void(const std::string&)>& note) {
    const auto say = [&](const std::string& text) {
        if (note) note(text);
    };

    const auto earlier_kind = fs.kind(earlier);
    if (!earlier_kind) {
        say(fmt::format("cannot look at the earlier data folder {} ({}); using {}", earlier.string(),
                        earlier_kind.error().message(), current.string()));
        return current;
    }
    if (*earlier_kind == platform::FileKind::Missing) return current;
    if (*earlier_kind != platform::FileKind::Directory) {
        say(fmt::format("{} is not a folder and is left as it is; the data folder is {}", earlier.string(),
                        current.string()));
        return current;
    }

    // A link: either the one an earlier move left behind, or the user's own
    // arrangement (data kept on another disk), which is used where it points.
    const auto link = fs.link_target(earlier);
    if (!link) {
        say(fmt::format("the data folder stays at {}: it cannot be examined ({})", earlier.string(),
                        link.error().message()));
        return earlier;
    }
    if (*link) {
        if (same_path(resolved_target(earlier, **link), current)) return current;
        say(fmt::format("the data folder stays at {}: it is a symbolic link (to {}), used where it points",
                        earlier.string(), link->value().string()));
        return earlier;
    }

    const auto current_kind = fs.kind(current);
    if (!current_kind) {
        say(fmt::format("the data folder stays at {}: {} cannot be examined ({})", earlier.string(), current.string(),
                        current_kind.error().message()));
        return earlier;
    }
    if (*current_kind == platform::FileKind::Directory && fs.has_entries(current)) {
        say(fmt::format("{} and {} both hold data; using {} and leaving {} as it is", earlier.string(),
                        current.string(), current.string(), earlier.string()));
        return current;
    }
    if (*current_kind != platform::FileKind::Missing && *current_kind != platform::FileKind::Directory) {
        say(fmt::format("the data folder stays at {}: {} is in the way (not a folder)", earlier.string(),
                        current.string()));
        return earlier;
    }
    if (auto made = fs.create_directories(current.parent_path()); !made) {
        say(fmt::format("the data folder stays at {}: {} cannot be created ({})", earlier.string(),
                        current.parent_path().string(), made.error().message()));
        return earlier;
    }

    // One rename: the folder is wholly at one place or the other, whatever
    // happens to the process. An empty folder at `current` is replaced.
    if (auto moved = fs.rename(earlier, current); !moved) {
        const auto error = moved.error();
        if (error.value() == EXDEV) {
            say(fmt::format("the data folder stays at {}: {} lies on another file system, and the folder is moved "
                            "only by renaming it, never by copying",
                            earlier.string(), current.string()));
            return earlier;
        }
        // Another start may have moved it a moment ago.
        if (error.value() == ENOENT) {
            const auto now = fs.kind(current);
            if (now && *now == platform::FileKind::Directory) return current;
        }
        say(fmt::format("the data folder stays at {}: moving it to {} failed ({})", earlier.string(),
                        current.string(), error.message()));
        return earlier;
    }
    (void)fs.sync_directory(current.parent_path());
    (void)fs.sync_directory(earlier.parent_path());

    std::string moved_note = fmt::format("moved the data folder {} to {}", earlier.string(), current.string());
    if (auto linked = fs.create_symlink(current, earlier); !linked && linked.error().value() != EEXIST) {
        moved_note += fmt::format("; no link to it could be left at {} ({}), so a path in the settings that names "
                                  "the old folder must be chosen again",
                                  earlier.string(), linked.error().message());
    } else {
        (void)fs.sync_directory(earlier.parent_path());
    }
    say(moved_note);
    return current;
}

}  // namespace brimvale::data_paths
