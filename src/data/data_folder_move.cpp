#include "data/data_folder_move.hpp"

#include "data/record_file.hpp"

#include "platform/durable_write.hpp"
#include "platform/file_system.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tl/expected.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace brimvale::data_paths {
namespace {

namespace fs = std::filesystem;
using platform::write_file_durably;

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

// The program's stores in a data folder: the place holds data when one of
// them is a file, or a folder with entries.
constexpr const char* kStores[] = {"settings.json", "history.db", "models", "recordings"};

// Free names for an entry of the earlier folder whose name is taken at the
// new place by something else: "<name>.earlier", then "-1" to "-9".
constexpr int kAsideAlternatives = 9;

bool holds_stores(platform::FileSystem& disk, const fs::path& folder) {
    for (const char* name : kStores) {
        const auto kind = disk.kind(folder / name);
        if (!kind) return true;  // cannot tell: count it as data
        if (*kind == platform::FileKind::Missing) continue;
        if (*kind != platform::FileKind::Directory || disk.has_entries(folder / name)) return true;
    }
    return false;
}

bool is_absent(platform::FileSystem& disk, const fs::path& path) {
    const auto link = disk.link_target(path);
    if (!link || *link) return false;
    const auto kind = disk.kind(path);
    return kind && *kind == platform::FileKind::Missing;
}

bool is_real_folder(platform::FileSystem& disk, const fs::path& path) {
    const auto link = disk.link_target(path);
    if (!link || *link) return false;
    const auto kind = disk.kind(path);
    return kind && *kind == platform::FileKind::Directory;
}

// Where the notes go; a missing receiver drops them.
struct Say {
    const MoveNotes& notes;
    void warn(const std::string& text) const {
        if (notes.warn) notes.warn(text);
    }
    void info(const std::string& text) const {
        if (notes.info) notes.info(text);
    }
};

// Whether the record `name` in `folder` names `earlier`. A record that cannot
// be read names nothing; one that is no plain small file is said (once).
bool record_names(platform::FileSystem& disk, const fs::path& folder, const char* name, const fs::path& earlier,
                  const Say& say) {
    const auto text = read_record_file(disk, folder / name, [&](const std::string& line) { say.warn(line); });
    return text && *text && same_path(fs::path(**text), earlier);
}

// Whether `folder` holds the move record naming `earlier`.
bool records_move_from(platform::FileSystem& disk, const fs::path& folder, const fs::path& earlier, const Say& say) {
    return record_names(disk, folder, kMoveRecord, earlier, say);
}

// Whether the user was already told that `earlier` was left as it was.
bool told_left(platform::FileSystem& disk, const fs::path& folder, const fs::path& earlier, const Say& say) {
    return record_names(disk, folder, kLeftNoticeRecord, earlier, say);
}

// The history's database and the logs SQLite keeps beside it: a database
// only ever meets its own logs, or it replays another database's changes.
constexpr const char* kHistoryDatabase = "history.db";
constexpr const char* kHistoryLogs[] = {"history.db-wal", "history.db-shm"};

struct Merge {
    platform::FileSystem& disk;
    std::uint64_t moved = 0;
    std::vector<std::string> left;  // entries that stay in the earlier folder
    std::optional<std::string> first_failure;
    bool keep_history_back = false;  // the history's files stay in `top_from`
    fs::path top_from;
};

bool is_history_file(const std::string& name) {
    return name == kHistoryDatabase || name == kHistoryLogs[0] || name == kHistoryLogs[1];
}

// Moves every entry of `from` into `into` by rename: an absent name directly,
// a folder present at both places entry by entry, any other name taken at
// `into` under a free ".earlier" name. `from` is removed once it is empty.
void merge_folder(Merge& m, const fs::path& from, const fs::path& into) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) {
        m.left.push_back(from.string());
        if (!m.first_failure) m.first_failure = ec.message();
        return;
    }
    // In name order: history.db goes before its logs, so that a start killed
    // in between finds the database at the new place and the rest of its
    // files behind, never a log without its database there.
    std::sort(entries.begin(), entries.end());
    const bool top = m.keep_history_back && from == m.top_from;
    const std::size_t left_before = m.left.size();
    for (const auto& entry : entries) {
        const std::string name = entry.filename().string();
        if (top && is_history_file(name)) {
            m.left.push_back(entry.string());
            continue;
        }
        fs::path target = into / name;
        if (!is_absent(m.disk, target)) {
            if (is_real_folder(m.disk, entry) && is_real_folder(m.disk, target)) {
                merge_folder(m, entry, target);
                continue;
            }
            std::optional<fs::path> free_name;
            for (int i = 0; i <= kAsideAlternatives && !free_name; ++i) {
                const fs::path candidate =
                    into / (i == 0 ? fmt::format("{}.earlier", name) : fmt::format("{}.earlier-{}", name, i));
                if (is_absent(m.disk, candidate)) free_name = candidate;
            }
            if (!free_name) {
                m.left.push_back(entry.string());
                continue;
            }
            target = *free_name;
        }
        if (auto renamed = m.disk.rename(entry, target); !renamed) {
            m.left.push_back(entry.string());
            if (!m.first_failure) m.first_failure = renamed.error().message();
            continue;
        }
        ++m.moved;
    }
    if (m.left.size() != left_before) return;
    std::error_code rm;
    if (!fs::remove(from, rm) && rm) {
        m.left.push_back(from.string());
        if (!m.first_failure) m.first_failure = rm.message();
    }
}

}  // namespace

namespace {

// The link at `earlier` to `current`, and the note of a finished move: a
// warning when the link could not be left (a stored path no longer resolves).
void leave_link(platform::FileSystem& disk, const fs::path& earlier, const fs::path& current, std::string moved_note,
                const Say& say) {
    bool linked_ok = true;
    if (auto linked = disk.create_symlink(current, earlier); !linked && linked.error().value() != EEXIST) {
        linked_ok = false;
        moved_note += fmt::format("; no link to it could be left at {} ({}), so a path in the settings that names "
                                  "the old folder must be chosen again",
                                  earlier.string(), linked.error().message());
    } else {
        (void)disk.sync_directory(earlier.parent_path());
    }
    (void)disk.remove(current / kMoveRecord);
    if (linked_ok) {
        say.info(moved_note);
    } else {
        say.warn(moved_note);
    }
}

// Before the earlier folder's history.db comes into `current`, which has no
// database of its own: a history.db-wal or -shm there belongs to another
// database (one deleted by hand) and is renamed to a free
// "<name>.orphan" name, with a note that names it. The error says which log
// could not be set aside, and why.
tl::expected<void, std::string> set_aside_stray_logs(platform::FileSystem& disk, const fs::path& earlier,
                                                     const fs::path& current, const Say& say) {
    if (is_absent(disk, earlier / kHistoryDatabase) || !is_absent(disk, current / kHistoryDatabase)) return {};
    for (const char* name : kHistoryLogs) {
        const fs::path stray = current / name;
        if (is_absent(disk, stray)) continue;
        std::optional<fs::path> free_name;
        for (int i = 0; i <= kAsideAlternatives && !free_name; ++i) {
            const fs::path candidate =
                current / (i == 0 ? fmt::format("{}.orphan", name) : fmt::format("{}.orphan-{}", name, i));
            if (is_absent(disk, candidate)) free_name = candidate;
        }
        if (!free_name) {
            return tl::unexpected(fmt::format("{} in {} has no database beside it, and every .orphan name for it is "
                                              "taken",
                                              name, current.string()));
        }
        if (auto renamed = disk.rename(stray, *free_name); !renamed) {
            return tl::unexpected(fmt::format("{} in {} has no database beside it and cannot be set aside ({})", name,
                                              current.string(), renamed.error().message()));
        }
        say.warn(fmt::format("{} in {} had no database beside it — kept as {}, so that the history moved in does not "
                             "meet it",
                             name, current.string(), free_name->filename().string()));
    }
    return {};
}

// The earlier folder's entries moved into an existing new place that holds
// none of the stores (or a merge an earlier start began).
// `resumed`: the new place holds the record of this merge, which a start
// killed half-way left, so that this start finishes the merge instead of
// taking the new place's share for data of its own.
fs::path merge_into_current(const fs::path& earlier, const fs::path& current, bool resumed, platform::FileSystem& fs,
                            const Say& say) {
    if (!resumed) {
        if (auto recorded = write_file_durably(current / kMoveRecord, earlier.string()); !recorded) {
            say.warn(fmt::format("the data folder stays at {}: {} does not take a file ({})", earlier.string(),
                                 current.string(), recorded.error().error.message()));
            return earlier;
        }
    }
    Merge merge{fs};
    merge.top_from = earlier;
    if (const auto aside = set_aside_stray_logs(fs, earlier, current, say); !aside) {
        if (!resumed) {
            (void)fs.remove(current / kMoveRecord);
            say.warn(fmt::format("the data folder stays at {}: {}", earlier.string(), aside.error()));
            return earlier;
        }
        merge.keep_history_back = true;
        merge.first_failure = aside.error();
    }
    merge_folder(merge, earlier, current);
    if (merge.moved == 0 && !merge.left.empty() && !resumed) {
        // Nothing moved (another file system, a refusal): as before the move.
        (void)fs.remove(current / kMoveRecord);
        say.warn(fmt::format("the data folder stays at {}: moving it into {} failed ({})", earlier.string(),
                             current.string(), merge.first_failure.value_or("its entries could not be moved")));
        return earlier;
    }
    (void)fs.sync_directory(current);
    (void)fs.sync_directory(earlier.parent_path());
    if (!merge.left.empty()) {
        say.warn(fmt::format("moved the data folder {} into {}, but {} stayed behind ({}); the next start tries again",
                             earlier.string(), current.string(), fmt::join(merge.left, ", "),
                             merge.first_failure.value_or("its name is taken")));
        return current;
    }
    leave_link(fs, earlier, current, fmt::format("moved the data folder {} to {}", earlier.string(), current.string()),
               say);
    return current;
}

}  // namespace

fs::path settle_data_folder(const fs::path& earlier, const fs::path& current, platform::FileSystem& fs,
                            const MoveNotes& notes) {
    const Say say{notes};

    const auto earlier_kind = fs.kind(earlier);
    if (!earlier_kind) {
        say.warn(fmt::format("cannot look at the earlier data folder {} ({}); using {}", earlier.string(),
                             earlier_kind.error().message(), current.string()));
        return current;
    }
    if (*earlier_kind == platform::FileKind::Missing) {
        // A start killed between its rename and the link: the folder it moved
        // carries the record of where it came from, so the link is left now.
        if (is_absent(fs, earlier) && records_move_from(fs, current, earlier, say)) {
            leave_link(fs, earlier, current,
                       fmt::format("finished moving the data folder {} to {}", earlier.string(), current.string()),
                       say);
        }
        return current;
    }
    if (*earlier_kind != platform::FileKind::Directory) {
        say.warn(fmt::format("{} is not a folder and is left as it is; the data folder is {}", earlier.string(),
                             current.string()));
        return current;
    }

    // A link: either the one an earlier move left behind, or the user's own
    // arrangement (data kept on another disk), which is used where it points.
    const auto link = fs.link_target(earlier);
    if (!link) {
        say.warn(fmt::format("the data folder stays at {}: it cannot be examined ({})", earlier.string(),
                             link.error().message()));
        return earlier;
    }
    if (*link) {
        if (same_path(resolved_target(earlier, **link), current)) {
            // A start killed between the link and the record's removal.
            if (records_move_from(fs, current, earlier, say)) (void)fs.remove(current / kMoveRecord);
            return current;
        }
        say.warn(fmt::format("the data folder stays at {}: it is a symbolic link (to {}), used where it points",
                             earlier.string(), link->value().string()));
        return earlier;
    }

    const auto current_kind = fs.kind(current);
    if (!current_kind) {
        say.warn(fmt::format("the data folder stays at {}: {} cannot be examined ({})", earlier.string(),
                             current.string(), current_kind.error().message()));
        return earlier;
    }
    if (*current_kind == platform::FileKind::Directory && fs.has_entries(current)) {
        // A stray entry (a "logs" folder, a file manager's ".directory") is no
        // data: only the stores are.
        const bool resumed = records_move_from(fs, current, earlier, say);
        if (resumed || !holds_stores(fs, current)) return merge_into_current(earlier, current, resumed, fs, say);
        say.warn(fmt::format("{} and {} both hold data; using {} and leaving {} as it is", earlier.string(),
                             current.string(), current.string(), earlier.string()));
        // The user learns it once: the record is left once the notice went out.
        if (notes.both_hold_data && !told_left(fs, current, earlier, say)) notes.both_hold_data(earlier, current);
        return current;
    }
    if (*current_kind != platform::FileKind::Missing && *current_kind != platform::FileKind::Directory) {
        say.warn(fmt::format("the data folder stays at {}: {} is in the way (not a folder)", earlier.string(),
                             current.string()));
        return earlier;
    }
    if (auto made = fs.create_directories(current.parent_path()); !made) {
        say.warn(fmt::format("the data folder stays at {}: {} cannot be created ({})", earlier.string(),
                             current.parent_path().string(), made.error().message()));
        return earlier;
    }

    // One rename: the folder is wholly at one place or the other, whatever
    // happens to the process. An empty folder at `current` is replaced. The
    // record written first travels with the folder, so that a start killed
    // before the link is left finds the move half done and finishes it.
    const bool recorded = write_file_durably(earlier / kMoveRecord, earlier.string()).has_value();
    const auto forget_record = [&] {
        if (recorded) (void)fs.remove(earlier / kMoveRecord);
    };
    if (auto moved = fs.rename(earlier, current); !moved) {
        const auto error = moved.error();
        if (error.value() == EXDEV) {
            forget_record();
            say.warn(fmt::format("the data folder stays at {}: {} lies on another file system, and the folder is moved "
                                 "only by renaming it, never by copying",
                                 earlier.string(), current.string()));
            return earlier;
        }
        // Another start may have moved it a moment ago.
        if (error.value() == ENOENT) {
            const auto now = fs.kind(current);
            if (now && *now == platform::FileKind::Directory) return current;
        }
        forget_record();
        say.warn(fmt::format("the data folder stays at {}: moving it to {} failed ({})", earlier.string(),
                             current.string(), error.message()));
        return earlier;
    }
    (void)fs.sync_directory(current.parent_path());
    (void)fs.sync_directory(earlier.parent_path());
    leave_link(fs, earlier, current, fmt::format("moved the data folder {} to {}", earlier.string(), current.string()),
               say);
    return current;
}

std::optional<std::string> record_left_folder_told(const fs::path& earlier, const fs::path& current) {
    if (auto written = write_file_durably(current / kLeftNoticeRecord, earlier.string()); !written) {
        return written.error().message();
    }
    return std::nullopt;
}

}  // namespace brimvale::data_paths
