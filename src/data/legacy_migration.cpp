/*
 * Brings the state an earlier installation kept beside its executable into the current data and
 * config locations, by copying. Progress survives between starts in a marker in the data folder
 * ("pending:", "history-done:", "done") and in stamps holding seconds, from which one-week limits
 * are measured. run() reads the marker first, settles on a source folder, records it as pending
 * before the first copy and passes it to migrate_from. That takes history, calibration and
 * recordings, then settings, and ends by writing "done". An early return leaves the marker open
 * for the next start. The free functions at the end wrap a short-lived Migration.
 */
#include "platform/file_system.hpp"
#include "platform/durable_write.hpp"
#include "data/legacy_migration.hpp"

#include "data/data_paths.hpp"
#include "data/record_file.hpp"
#include "log/log.hpp"
#include "data/resource_path.hpp"
#include "data/startup_notes.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <tl/expected.hpp>
#include <unistd.h>

namespace brimvale::legacy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPreMigration = "pre-migration";
// Numbered alternatives after the plain ".orphan" / ".pre-migration" name.
constexpr int kAsideAlternatives = 9;

using Bytes = tl::expected<std::string, std::error_code>;
using Done = tl::expected<void, std::string>;

// Captures errno, so it has to run before any other call that may change it. That is why
// write_flushed and copy_legacy_file store its result before they close a descriptor or probe a
// path.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Loads the whole file into memory; the settings code relies on that to compare contents byte for
// byte.
Bytes read_bytes(const fs::path& path) { return platform::file_system().read_file(path); }

using Note = std::function<void(const std::string&)>;

// A record or stamp of the migration's: its text, a missing file as
// no_such_file_or_directory. Anything but a plain small file in its place
// counts as missing, said once through `note`.
Bytes read_record(const fs::path& path, const Note& note) {
    // Two layers come back: an error means the file could not be read, an empty optional means
    // there is none. The second is turned into no_such_file_or_directory, which read_stamp and
    // read_marker test for to tell Missing from Unreadable.
    auto text = data_paths::read_record_file(platform::file_system(), path, note);
    if (!text) return tl::unexpected(text.error());
    if (!*text) return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::move(**text);
}

// Writes `bytes` to a new file at `path` and flushes it to the device. A
// device that cannot flush (EINVAL, ENOTSUP) is accepted.
tl::expected<void, std::error_code> write_flushed(const fs::path& path, std::string_view bytes) {
    // O_TRUNC empties a file already at this path, so callers pass a temporary name of their own
    // and never the final target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tl::unexpected(last_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from `done`. With 10 bytes
        // and a first result of 6, the second call offers the last 4. An interrupted call (EINTR)
        // wrote nothing and is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close(), which may overwrite errno.
            const auto ec = last_error();
            ::close(fd);
            return tl::unexpected(ec);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the caller links or renames the file into place, so that the final name is
    // not given to contents still waiting to reach the device.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        const auto ec = last_error();
        ::close(fd);
        return tl::unexpected(ec);
    }
    // close() can be the first call to report a delayed write error, so its result counts as well.
    if (::close(fd) != 0) return tl::unexpected(last_error());
    return {};
}

// Strips a fixed set of ASCII whitespace, whatever the locale. Text made only of whitespace gives
// an empty string, since `b` runs up to `e`.
std::string trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// Whole seconds of a file's modification time; nothing when unknown.
std::optional<std::int64_t> mtime_secs(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// An error while probing gives false, so false means "absent or not knowable". Where the two must
// be told apart, as before the rename in copy_legacy_file, fs::exists is called directly and its
// error code is looked at.
bool exists_certainly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// Declared ahead because run() needs it; the body is in the second unnamed namespace block below,
// which is the same namespace within one translation unit.
MigrationMarker read_marker(const fs::path& folder, const Note& note);

// One attempt at the migration, or one use of a building block. Results pile up in out_ and are
// not reset, so an object serves for a single run().
class Migration {
public:
    explicit Migration(const LegacyEnv& env) : env_(env) {}

    MigrationOutcome run();

    // Building blocks, also used from outside through the free functions.
    StampRead read_stamp(const fs::path& folder, const std::string& name);
    bool older_than_week(const fs::path& folder, const std::string& name);
    bool set_aside_orphans(const fs::path& folder);

private:
    void note(const std::string& text) { env_.note(text); }
    // Goes to the notes and into the outcome's error list; a plain note() never reaches the
    // outcome.
    void note_error(const std::string& text) {
        note(text);
        out_.errors.push_back(text);
    }
    std::string path_text(const fs::path& p) const { return p.string(); }

    Done write_in_dir_atomic(const fs::path& folder, const std::string& name, std::string_view bytes);
    Done write_stamp(const fs::path& folder, const std::string& name, std::uint64_t secs) {
        return write_in_dir_atomic(folder, name, std::to_string(secs));
    }
    // `was_valid` is true only when `secs` was read from a stamp. When it is false, `secs` is
    // merely the present time and says nothing about how long the condition has lasted.
    struct FirstSeen {
        std::uint64_t secs;
        bool was_valid;
    };
    FirstSeen first_seen_stamp(const std::string& name);
    bool record_pending(const fs::path& source_settings);
    bool record_history_done(const std::string& folder);
    bool record_done();
    // Removing a file that is not there is no error, and a failed removal is ignored.
    void remove_in_data(const char* name) {
        std::error_code ec;
        fs::remove(env_.data_dir / name, ec);
    }
    void sweep(const fs::path& folder);
    std::optional<fs::path> find_legacy_settings();
    bool copy_legacy_file(const fs::path& source_folder, const std::string& name);
    Done replace_keeping_aside(const fs::path& target, const fs::path& temp);

    // Steps from 8 (check_reachable true) or 9 on, with `source`.
    void migrate_from(const std::string& source, bool check_reachable);

    // Held by reference: the environment must outlive this object.
    const LegacyEnv& env_;
    MigrationOutcome out_;
};

// Goes through the durable writer, and on failure keeps only the message of the underlying error,
// since callers just print it.
Done Migration::write_in_dir_atomic(const fs::path& folder, const std::string& name, std::string_view bytes) {
    auto written = platform::write_file_durably(folder / name, bytes);
    if (!written) return tl::unexpected(written.error().error.message());
    return {};
}

// Accepts surrounding whitespace, one leading "+" and then decimal digits. Reading may also write:
// a time more than a year away from now is replaced by the present one, so a caller cannot treat
// this as a pure query.
StampRead Migration::read_stamp(const fs::path& folder, const std::string& name) {
    auto bytes = read_record(folder / name, env_.note);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return {StampRead::Kind::Missing, 0, {}};
        return {StampRead::Kind::Unreadable, 0, bytes.error().message()};
    }
    if (!utf8::is_valid(*bytes)) return {StampRead::Kind::Unreadable, 0, std::string(utf8::kInvalidUtf8)};
    std::string text = trim(*bytes);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return {StampRead::Kind::NotANumber, 0, {}};
    std::uint64_t value = 0;
    for (char c : digits) {
        // A minus sign, a decimal point or a space between digits ends up here, so "-5" and "1 2"
        // are not numbers.
        if (c < '0' || c > '9') return {StampRead::Kind::NotANumber, 0, {}};
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned overflow would wrap silently. For d = 5 the limit
        // is 1844674407370955161, which yields exactly UINT64_MAX; for d = 6 the limit drops by
        // one and the same value is refused.
        if (value > (UINT64_MAX - d) / 10) return {StampRead::Kind::NotANumber, 0, {}};
        value = value * 10 + d;
    }
    const std::uint64_t now = env_.now_secs();
    // Subtracts the smaller from the larger, because the values are unsigned and a stamp in the
    // future would otherwise wrap to a huge distance.
    const std::uint64_t distance = value > now ? value - now : now - value;
    // Such a stamp comes from a wrong clock or damage. One written while the clock stood at 1970
    // would look decades old and end the week of retries at once, so the count restarts from now.
    // If the repair cannot be written, the stamp is reported as unreadable.
    if (distance > kYearSecs) {
        if (auto repaired = write_stamp(folder, name, now); !repaired) {
            note(fmt::format("could not repair a nonsensical stamp in {} ({})", name, repaired.error()));
            return {StampRead::Kind::Unreadable, 0, repaired.error()};
        }
        return {StampRead::Kind::Valid, now, {}};
    }
    return {StampRead::Kind::Valid, value, {}};
}

// Tells whether the condition a stamp stands for has lasted more than a week. In doubt the answer
// is false, which keeps a migration open instead of writing it off.
bool Migration::older_than_week(const fs::path& folder, const std::string& name) {
    const auto stamp = read_stamp(folder, name);
    // Taken after read_stamp, so a stamp repaired in that call has an age of about zero.
    const std::uint64_t now = env_.now_secs();
    std::uint64_t when = 0;
    switch (stamp.kind) {
        case StampRead::Kind::Missing: return false;
        case StampRead::Kind::Valid: when = stamp.secs; break;
        case StampRead::Kind::Unreadable:
        case StampRead::Kind::NotANumber: {
            // The contents are of no use here, but the file's modification time still hints at
            // when the stamp was written.
            const auto m = mtime_secs(folder / name);
            // Zero and negative times are dropped before the cast to unsigned, where a negative
            // one would turn into a far future.
            if (!m || *m <= 0) return false;
            const auto t = static_cast<std::uint64_t>(*m);
            if ((t > now ? t - now : now - t) > kYearSecs) return false;
            when = t;
            break;
        }
    }
    // A stamp ahead of the clock counts as age zero. The limit itself does not qualify: the age
    // has to exceed kWeekSecs.
    return (now > when ? now - when : 0) > kWeekSecs;
}

// Returns the time already on record, or starts the count now. Calling it on each start is
// harmless, because a valid stamp is returned unchanged and the week keeps running from the first
// sighting.
Migration::FirstSeen Migration::first_seen_stamp(const std::string& name) {
    const auto stamp = read_stamp(env_.data_dir, name);
    const std::uint64_t now = env_.now_secs();
    switch (stamp.kind) {
        case StampRead::Kind::Valid: return {stamp.secs, true};
        // Not overwritten: the stamp may hold a good time that a later start can read again.
        case StampRead::Kind::Unreadable: return {now, false};
        case StampRead::Kind::Missing:
        case StampRead::Kind::NotANumber: break;
    }
    if (auto written = write_stamp(env_.data_dir, name, now); !written)
        note(fmt::format("could not record when {} was first seen ({})", name, written.error()));
    return {now, false};
}

// Opens a migration by writing "pending:" and the source folder. For /old/app/settings.json the
// marker reads "pending:/old/app". False means nothing was recorded, and callers then must not
// copy.
bool Migration::record_pending(const fs::path& source_settings) {
    const fs::path folder = source_settings.has_parent_path() ? source_settings.parent_path() : source_settings;
    if (auto written = write_in_dir_atomic(env_.data_dir, kMarkerName, "pending:" + folder.string()); !written) {
        note(fmt::format("migration not started: could not record it ({}) — nothing has been copied", written.error()));
        return false;
    }
    // Removed only once the marker is written, so a failed write leaves the earlier stamps in
    // force. A caller that wants a pending stamp has to create it after this call.
    remove_in_data(kPendingStamp);
    remove_in_data(kRecordLostStamp);
    return true;
}

bool Migration::record_history_done(const std::string& folder) {
    if (auto written = write_in_dir_atomic(env_.data_dir, kMarkerName, "history-done:" + folder); !written) {
        note(fmt::format("could not record the history as migrated ({})", written.error()));
        return false;
    }
    return true;
}

bool Migration::record_done() {
    if (auto written = write_in_dir_atomic(env_.data_dir, kMarkerName, "done"); !written) {
        note(fmt::format("could not write {} ({}) — the migration will be re-checked on every start",
                         path_text(env_.data_dir / kMarkerName), written.error()));
        return false;
    }
    return true;
}

// Deletes temporary files left by interrupted copies. The age limit spares a file that another
// running process may still be writing, and the name test matches the ".migrating" part that the
// copy steps put into their temporary names.
void Migration::sweep(const fs::path& folder) {
    const std::uint64_t now = env_.now_secs();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".migrating") == std::string::npos) continue;
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec)) continue;
        const auto m = mtime_secs(it->path());
        if (!m || *m < 0) continue;
        const auto t = static_cast<std::uint64_t>(*m);
        // `now > t` comes first so that a file dated in the future does not wrap into an enormous
        // age.
        if (now > t && now - t > kStaleMigratingSecs) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

// Moves history.db-wal and history.db-shm out of the way when no history.db is beside them. SQLite
// would take such files as belonging to whatever database is put there next. True means nothing
// stands in the way; false means a file had to stay, though the other one may already have been
// moved.
bool Migration::set_aside_orphans(const fs::path& folder) {
    sweep(folder);
    if (folder != env_.data_dir) sweep(env_.data_dir);
    if (exists_certainly(folder / "history.db")) return true;
    for (const char* name : {"history.db-wal", "history.db-shm"}) {
        const fs::path file = folder / name;
        if (!exists_certainly(file)) continue;
        std::optional<fs::path> free_name;
        // Tries "history.db-wal.orphan", then "history.db-wal.orphan-1" up to "-9", and stops at
        // the first free one. A name whose existence cannot be determined counts as taken.
        for (int i = 0; i <= kAsideAlternatives && !free_name; ++i) {
            const fs::path candidate = folder / (i == 0 ? fmt::format("{}.orphan", name) : fmt::format("{}.orphan-{}", name, i));
            std::error_code ec;
            if (!fs::exists(candidate, ec) && !ec) free_name = candidate;
        }
        if (!free_name) {
            note(fmt::format("{} in {} stays: every .orphan name is taken, and renaming over one would destroy what it saved",
                             name, path_text(folder)));
            return false;
        }
        // rename() silently replaces an existing target, hence the search for a free name above.
        if (::rename(file.c_str(), free_name->c_str()) != 0) {
            note(fmt::format("{} in {} cannot be moved aside ({})", name, path_text(folder), last_error().message()));
            return false;
        }
        note(fmt::format("{} in {} had no database beside it — kept as {}", name, path_text(folder),
                         free_name->filename().string()));
    }
    return true;
}

// Whether `inner` is `outer` or lies below it, both canonical where they can be.
bool at_or_below(const fs::path& inner, const fs::path& outer) {
    // Canonical forms are compared so that symbolic links and ".." cannot make one folder look
    // like two.
    std::error_code a, b;
    const auto i = fs::weakly_canonical(inner, a);
    const auto o = fs::weakly_canonical(outer, b);
    if (a || b) return false;
    auto p = i.begin();
    for (auto r = o.begin(); r != o.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        // Whole path components are compared, not characters: /opt/app lies below /opt, while
        // /opt2/app does not. Running out of `inner` first means it is the shorter path, hence
        // above `outer`.
        if (p == i.end() || *p != *r) return false;
    }
    return true;
}

std::optional<fs::path> Migration::find_legacy_settings() {
    // The one place an earlier installation kept its state is beside its
    // executable. A packaged program's folder holds nothing of the user's,
    // and the home folder is where any start from the desktop menu runs.
    if (!env_.executable_dir || env_.executable_dir->empty()) return std::nullopt;
    const fs::path& folder = *env_.executable_dir;
    const auto same_folder = [](const fs::path& a, const fs::path& b) { return at_or_below(a, b) && at_or_below(b, a); };
    // The root needs an exact match. Testing with at_or_below alone would rule out each absolute
    // folder, since they all lie below "/".
    if (same_folder(folder, "/")) return std::nullopt;
    for (const auto& system : env_.system_folders) {
        // Here subfolders are ruled out too, so with /usr in the list a program in /usr/local/bin
        // yields no candidate.
        if (at_or_below(folder, system)) return std::nullopt;
    }
    // Only the home folder itself is excluded; a program unpacked into a subfolder of it still
    // counts as a source.
    if (env_.home_dir && !env_.home_dir->empty() && same_folder(folder, *env_.home_dir)) return std::nullopt;
    const fs::path candidate = folder / "settings.json";
    if (!exists_certainly(candidate)) return std::nullopt;
    std::error_code a, b;
    const auto ca = fs::canonical(candidate, a);
    const auto cb = fs::canonical(env_.settings_path, b);
    // The settings in use may be the very file beside the executable, perhaps through a link, and
    // must not be migrated onto themselves. If the current settings do not exist yet, canonical()
    // fails and the candidate stands.
    if (!a && !b && ca == cb) return std::nullopt;
    return candidate;
}

// Copies one file into the data folder without replacing anything. True also covers "no source"
// and "target already there"; only a copy really put in place is listed in out_.migrated.
bool Migration::copy_legacy_file(const fs::path& source_folder, const std::string& name) {
    const fs::path source = source_folder / name;
    if (!exists_certainly(source)) return true;
    // Placed in the target's own folder because link() and rename() work within one file system.
    // The process id keeps two running instances apart, as in "history.db.migrating.4242", and the
    // middle part lets sweep() find left-overs.
    const fs::path temp = env_.data_dir / fmt::format("{}.migrating.{}", name, env_.pid);
    const fs::path target = env_.data_dir / name;
    auto fail = [&](const std::string& why) {
        std::error_code ec;
        fs::remove(temp, ec);
        note_error(fmt::format("failed to copy {}: {}", name, why));
        return false;
    };
    auto bytes = read_bytes(source);
    if (!bytes) return fail(bytes.error().message());
    if (auto written = write_flushed(temp, *bytes); !written) return fail(written.error().message());
    // A link never replaces an existing target; rename only when linking is
    // impossible and the target is absent.
    bool placed = false;
    // link() refuses an existing name in one atomic step, whereas a check followed by rename()
    // leaves a gap in which a new target could be overwritten.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        placed = true;
    } else if (errno == EEXIST) {
        // Somebody else's target stays; the temporary copy is dropped below and the call still
        // succeeds.
        placed = false;
    } else {
        // Kept before fs::exists, which may change errno.
        const auto link_error = last_error();
        std::error_code ec;
        // The fallback rename would overwrite, so it goes ahead only when the target is known to
        // be absent; an unanswered probe counts as failure.
        if (fs::exists(target, ec) || ec) return fail(link_error.message());
        if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error().message());
        placed = true;
    }
    std::error_code ec;
    // After link() the file has two names and this drops the spare one. After rename() the
    // temporary name is already gone, which is not an error.
    fs::remove(temp, ec);
    if (placed) out_.migrated.push_back(name);
    return true;
}

// Puts `temp` in place of `target`, first saving a copy of what is there. On failure `temp` is
// left behind and the caller has to remove it.
Done Migration::replace_keeping_aside(const fs::path& target, const fs::path& temp) {
    const Done refused = tl::unexpected(std::string("the settings already there could not be kept aside"));
    if (!exists_certainly(target)) {
        if (::rename(temp.c_str(), target.c_str()) != 0) return tl::unexpected(last_error().message());
        return {};
    }
    const std::string base = target.filename().string() + "." + kPreMigration;
    std::vector<fs::path> names;
    for (int i = 0; i <= kAsideAlternatives; ++i)
        names.push_back(target.parent_path() / (i == 0 ? base : fmt::format("{}-{}", base, i)));
    for (const auto& aside : names) {
        std::error_code ec;
        if (fs::exists(aside, ec) || ec) continue;
        // A copy, not a rename, so `target` exists throughout and is then replaced in one step.
        // Without an overwrite option copy_file fails if `aside` has appeared in the meantime.
        fs::copy_file(target, aside, ec);
        if (ec) {
            note(fmt::format("could not keep {} aside ({})", path_text(target), ec.message()));
            return refused;
        }
        note(fmt::format("kept {} as {}", path_text(target), path_text(aside)));
        if (::rename(temp.c_str(), target.c_str()) != 0) return tl::unexpected(last_error().message());
        return {};
    }
    // All ten taken: replace only when one of them already is this file.
    const auto current = read_bytes(target);
    bool identical = false;
    for (const auto& aside : names) {
        const auto saved = read_bytes(aside);
        if (current && saved && *current == *saved) identical = true;
    }
    if (identical) {
        note(fmt::format("every .{} name beside {} is taken{}", kPreMigration, path_text(target),
                         " — one of them is this exact file, so nothing would be lost"));
        if (::rename(temp.c_str(), target.c_str()) != 0) return tl::unexpected(last_error().message());
        return {};
    }
    note(fmt::format("every .{} name beside {} is taken{}", kPreMigration, path_text(target),
                     ", and it will not be replaced without a copy"));
    return refused;
}

// Decides from the marker and stamps what this start has to do. An unreadable marker stops
// everything, an unintelligible one is rebuilt, "done" ends the run, and "pending" or
// "history-done" resumes with the recorded folder. Without a marker it is either an installation
// already in place, a fresh one, a lost record or a new migration.
MigrationOutcome Migration::run() {
    // Left-overs of interrupted starts.
    sweep(env_.data_dir);
    if (env_.config_dir != env_.data_dir) sweep(env_.config_dir);

    // Where an earlier start left off: its marker and stamps.
    const auto marker = read_marker(env_.data_dir, env_.note);
    const auto pending = read_stamp(env_.data_dir, kPendingStamp);

    using K = MigrationMarker::Kind;
    // Only the marker knows what is owed: leave everything alone.
    if (marker.kind == K::Unreadable) {
        // The stamp only serves the message: it tells how long the marker has been unreadable. No
        // time limit closes this case.
        const auto seen = first_seen_stamp(kUnreadableStamp);
        const std::string since = seen.was_valid
                                      ? fmt::format("unreadable for {}s", env_.now_secs() > seen.secs ? env_.now_secs() - seen.secs : 0)
                                      : std::string("since when is not knowable this start");
        note(fmt::format("{} could not be read this start ({}) — left untouched, since only it knows what is owed",
                         path_text(env_.data_dir / kMarkerName), since));
        return out_;
    }

    // Rebuild an unintelligible record.
    if (marker.kind == K::Unparseable) {
        note(fmt::format("{} could not be understood — rebuilding it", path_text(env_.data_dir / kMarkerName)));
        const auto found = find_legacy_settings();
        if (!found) {
            // Started before the age test, so the first start without a source finds an age of
            // about zero and waits. Once a later start finds the stamp more than a week old, the
            // marker is overwritten with "done".
            first_seen_stamp(kNoSourceStamp);
            if (older_than_week(env_.data_dir, kNoSourceStamp)) {
                note(fmt::format("{} unusable for a week with nothing to migrate found — written off",
                                 path_text(env_.data_dir / kMarkerName)));
                record_done();
            }
            return out_;
        }
        // Has to come before the pending stamp is set below, because recording deletes that stamp.
        if (!record_pending(*found)) {
            first_seen_stamp(kStalledStamp);
            return out_;
        }
        const fs::path folder = found->has_parent_path() ? found->parent_path() : *found;
        first_seen_stamp(kPendingStamp);  // the week of retries counts from here
        migrate_from(folder.string(), true);
        return out_;
    }

    // A fresh attempt: the stamps of earlier failures go.
    remove_in_data(kUnreadableStamp);
    remove_in_data(kNoSourceStamp);
    remove_in_data(kStalledStamp);
    switch (marker.kind) {
        case K::Done: return out_;
        case K::Pending:
            first_seen_stamp(kPendingStamp);  // the week of retries counts from here
            migrate_from(marker.source, true);
            return out_;
        // migrate_from is not told that the history is done; it finds out again by looking for
        // history.db. No pending stamp is started here.
        case K::HistoryDone: migrate_from(marker.source, true); return out_;
        default: break;
    }

    // No record.
    const bool owed = pending.kind == StampRead::Kind::NotANumber || pending.kind == StampRead::Kind::Valid;
    // Starts the week after which a lost record is given up if no source turns up.
    if (owed) first_seen_stamp(kRecordLostStamp);
    std::optional<fs::path> found;
    if (exists_certainly(env_.settings_path)) {
        if (!owed) {
            record_done();  // an installation of the current layout
            return out_;
        }
        found = find_legacy_settings();
    } else {
        found = find_legacy_settings();
        if (!found && !owed) {
            // A fresh installation: seed settings.json from the defaults.
            if (exists_certainly(env_.settings_path)) {
                record_done();
                return out_;
            }
            if (!exists_certainly(env_.default_settings)) {
                note_error(fmt::format("no settings.json at {} and no bundled settings.default.json (looked at {}) — the app "
                                       "will start with no settings and every settings write will fail",
                                       path_text(env_.settings_path), path_text(env_.default_settings)));
                return out_;
            }
            std::error_code ec;
            // An error here is dropped on purpose: if the folder is missing, the copy fails next
            // and reports it.
            fs::create_directories(env_.settings_path.parent_path(), ec);
            ec.clear();
            fs::copy_file(env_.default_settings, env_.settings_path, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                note_error(fmt::format("failed to seed settings.json from defaults: {}", ec.message()));
                return out_;
            }
            env_.info(fmt::format("data_paths: seeded fresh settings.json from {} → {}", path_text(env_.default_settings),
                                  path_text(env_.settings_path)));
            // A special entry, not a file name, so that legacy_migration_summary can leave it out
            // of its count.
            out_.migrated.emplace_back(kSeededDefaultsEntry);
            out_.performed = true;
            record_done();
            return out_;
        }
    }
    // Only an owed migration gets here without a source, as the cases with nothing owed have
    // returned above.
    if (!found) {
        // "lost": owed, and the source is nowhere to be seen.
        if (older_than_week(env_.data_dir, kRecordLostStamp)) {
            // The outcome reports the migration as abandoned only if "done" was really written;
            // otherwise the next start would face the same question again.
            if (record_done()) {
                note_error("migration abandoned: a week of starts could not find the source it was fetching from");
                out_.performed = true;
            } else {
                note("the migration would be written off, but that could not be recorded — it stays open, and the "
                     "database is no longer held for it");
            }
        } else {
            note("a migration is owed and its record is gone — this start cannot see the source, leaving it for the next one");
        }
        return out_;
    }
    // "start"
    if (!record_pending(*found)) {
        out_.errors.emplace_back("migration not started: its record could not be written");
        return out_;
    }
    // The reachability check is skipped because settings.json has just been seen in this folder.
    migrate_from((found->has_parent_path() ? found->parent_path() : *found).string(), false);
    return out_;
}

// Fetches everything from one source folder. It can run again after an interruption: history,
// calibration and recordings already in place are kept, and settings with equal contents are not
// copied anew.
void Migration::migrate_from(const std::string& source_text, bool check_reachable) {
    const fs::path source(source_text);
    if (check_reachable) {
        // A source whose parent still exists but which itself is gone was
        // deleted: nothing left to fetch. One on an absent drive stays owed.
        bool ancestor_exists = false;
        for (fs::path p = source.parent_path();; p = p.parent_path()) {
            std::error_code ec;
            const bool e = fs::exists(p, ec);
            if (!ec && e) {
                ancestor_exists = true;
                break;
            }
            if (!p.has_parent_path() || p.parent_path() == p) break;
        }
        std::error_code ec;
        const auto st = fs::status(source, ec);
        const bool certainly_absent = st.type() == fs::file_type::not_found;
        if (ancestor_exists && certainly_absent) {
            note_error(fmt::format("migration abandoned: {} no longer exists, so there is nothing left to fetch", source_text));
            record_done();
            out_.performed = true;
            return;
        }
        std::error_code list_ec;
        // Opening the folder shows whether it can be listed; its entries are not looked at. On
        // failure the marker stays as it is and the migration remains owed.
        fs::directory_iterator probe(source, list_ec);
        if (list_ec) {
            note(fmt::format("{} cannot be read this start ({}) — still owed, trying again next start", source_text,
                             list_ec.message()));
            return;
        }
    }

    // Copy the legacy state; the source is never changed.
    note(fmt::format("adopting legacy state from {} → config:{} data:{} (copy only; the source is left untouched)",
                     source_text, path_text(env_.config_dir), path_text(env_.data_dir)));
    // Yields an error text on failure and nothing on success. It runs before the copies because
    // their temporary files are created in the target folders.
    if (const auto failed = env_.create_data_dirs()) {
        note_error(fmt::format("failed to create target dirs: {}", *failed));
        return;
    }

    // History.
    bool history_done = false;
    // A database already here wins over the legacy one, whether an earlier start copied it or the
    // app created it.
    if (exists_certainly(env_.data_dir / "history.db")) {
        note(fmt::format("keeping the history already in {} — the legacy one is not copied", path_text(env_.data_dir)));
        record_history_done(source_text);
        history_done = true;
    } else {
        std::error_code ec;
        // The error code matters here: "cannot tell" leaves the history owed and is retried, while
        // "not there" settles it as done.
        const bool source_db = fs::exists(source / "history.db", ec);
        if (ec) {
            note(fmt::format("{} cannot be probed this start — the history stays owed", path_text(source / "history.db")));
        } else if (source_db) {
            // Must precede the copy, or the fetched database would be opened with a WAL that
            // belongs to another one.
            if (!set_aside_orphans(env_.data_dir)) {
                note(fmt::format("history not migrated: a WAL is in the way in {}", path_text(env_.data_dir)));
                out_.errors.push_back(fmt::format("a WAL is in the way in {}", path_text(env_.data_dir)));
            } else if (copy_legacy_file(source, "history.db")) {
                // copy_legacy_file also returns true for an absent file, so the source is checked
                // too: the -shm file is an index to the WAL and is of no use without one.
                if (copy_legacy_file(source, "history.db-wal") && exists_certainly(source / "history.db-wal"))
                    copy_legacy_file(source, "history.db-shm");
                record_history_done(source_text);
                history_done = true;
            }
        } else {
            // Without a database in the source there is nothing to fetch, so the history counts as
            // settled and later starts need not wait for it.
            record_history_done(source_text);
            if (exists_certainly(source / "history.db-wal") || exists_certainly(source / "history.db-shm"))
                note(fmt::format("ignored a WAL in {} with no history.db beside it", source_text));
            history_done = true;
        }
    }

    // Calibration.
    if (exists_certainly(source / "calibration.json")) {
        if (exists_certainly(env_.calibration_path)) {
            note(fmt::format("keeping the calibration already in {} — the legacy one is not copied",
                             path_text(env_.calibration_path)));
        } else {
            std::error_code ec;
            fs::copy_file(source / "calibration.json", env_.calibration_path, fs::copy_options::overwrite_existing, ec);
            if (ec)
                note_error(fmt::format("failed to copy calibration.json: {}", ec.message()));
            else
                out_.migrated.emplace_back("calibration.json");
        }
    }

    // Recordings: only under free names.
    std::error_code rec_ec;
    if (fs::is_directory(source / "recordings", rec_ec)) {
        std::error_code ec;
        fs::create_directories(env_.recordings_dir, ec);
        if (ec) {
            note_error(fmt::format("failed to create recordings dir: {}", ec.message()));
        } else {
            std::size_t present = 0, copied = 0;
            for (fs::directory_iterator it(source / "recordings", ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code kind_ec;
                // Only files directly in the folder are taken; subfolders are passed over.
                if (!it->is_regular_file(kind_ec)) continue;
                const fs::path target = env_.recordings_dir / it->path().filename();
                // Also catches recordings brought over by an earlier unfinished start, so a retry
                // copies just the rest.
                if (exists_certainly(target)) {
                    ++present;
                    continue;
                }
                std::error_code copy_ec;
                // With copy_options::none an existing target is an error, so a file that appears
                // after the check above is still not overwritten. A failed recording is listed and
                // the loop goes on.
                fs::copy_file(it->path(), target, fs::copy_options::none, copy_ec);
                if (copy_ec)
                    note_error(fmt::format("failed to copy recording {}: {}", it->path().filename().string(), copy_ec.message()));
                else
                    ++copied;
            }
            if (present > 0)
                note(fmt::format("{} recording(s) already in {} were left as they are", present, path_text(env_.recordings_dir)));
            // One entry covers the whole folder: 12 copied files give "recordings/ (12 files)" and
            // add one to the size of the list.
            if (copied > 0) out_.migrated.push_back(fmt::format("recordings/ ({} files)", copied));
        }
    }

    // An unfinished history copy is retried for a week, then given up.
    if (!history_done) {
        // A missing stamp counts as not older, so the start that opens the migration always leaves
        // room for a retry. With a stamp eight days old the history is given up and the settings
        // below still follow.
        if (!older_than_week(env_.data_dir, kPendingStamp)) {
            note(fmt::format("migration unfinished: the history could not be copied from {}, retrying next start", source_text));
            // An unfinished run counts as performed only if it brought something over.
            if (!out_.migrated.empty()) out_.performed = true;
            return;
        }
        note_error(fmt::format("migration abandoned: a week of starts could not fetch the history from {} — the app gets "
                               "its database back without it",
                               source_text));
    }

    // Settings, last.
    const fs::path source_settings = source / "settings.json";
    if (exists_certainly(source_settings)) {
        const auto incoming = read_bytes(source_settings);
        const auto current = read_bytes(env_.settings_path);
        // Equal contents need neither a replacement nor a copy kept aside, which spares one of the
        // ten aside names when a start is repeated.
        if (incoming && current && *incoming == *current) {
            note(fmt::format("settings already match {} — nothing to copy", source_text));
        } else {
            fs::path temp = env_.settings_path;
            // Turns "settings.json" into "settings.json.migrating.4242" in the same folder, so the
            // final rename stays within one file system.
            temp.replace_extension(fmt::format("json.migrating.{}", env_.pid));
            Done placed = incoming ? Done{} : Done{tl::unexpect, incoming.error().message()};
            if (placed) {
                if (auto w = write_flushed(temp, *incoming); !w) placed = tl::unexpected(w.error().message());
            }
            if (placed) placed = replace_keeping_aside(env_.settings_path, temp);
            // Returning here leaves the marker unfinished, so the next start tries the settings
            // again.
            if (!placed) {
                std::error_code ec;
                fs::remove(temp, ec);
                note_error(fmt::format("failed to copy settings.json: {}", placed.error()));
                return;
            }
            out_.migrated.emplace_back("settings.json");
        }
    } else {
        note(fmt::format("no settings to bring from {} — the history was what remained", source_text));
    }

    // Done: the marker says so and the next start skips all of this.
    record_done();
    out_.performed = true;
    env_.info(fmt::format("data_paths: migration complete — {} files migrated, {} errors", out_.migrated.size(),
                          out_.errors.size()));
}

}  // namespace

// find_legacy_settings rules out these folders together with all that lies below them.
std::vector<fs::path> default_system_folders() {
    return {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/snap"};
}

// Fills the environment from the running process. Clock, process id, folders and message sinks are
// plain members, so a caller can pass its own to the overload taking a LegacyEnv.
LegacyEnv process_env() {
    LegacyEnv env;
    env.config_dir = data_paths::config_dir();
    env.data_dir = data_paths::data_dir();
    env.settings_path = data_paths::settings_path();
    env.calibration_path = data_paths::calibration_path();
    env.recordings_dir = data_paths::recordings_dir();
    env.executable_dir = executable_dir();
    // An empty HOME is treated like an unset one, which leaves home_dir without a value.
    if (const char* home = std::getenv("HOME"); home && *home) env.home_dir = fs::path(home);
    env.default_settings = resolve_resource_path("settings.default.json");
    env.now_secs = [] {
        const auto s =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        // A clock set before 1970 gives 0, not a negative number wrapped into a huge unsigned one.
        return s > 0 ? static_cast<std::uint64_t>(s) : std::uint64_t{0};
    };
    env.pid = static_cast<std::uint64_t>(::getpid());
    // Turns the expected result around: a value is the error message, nothing means success.
    env.create_data_dirs = []() -> std::optional<std::string> {
        auto made = data_paths::create_data_dirs();
        if (!made) return made.error().message();
        return std::nullopt;
    };
    env.note = [](const std::string& text) { startup_notes::push_startup_note(text); };
    env.info = [](const std::string& text) { log::info("brimvale_lib::data_paths", "{}", text); };
    return env;
}

// Needs no LegacyEnv, as reading the marker takes only the folder and somewhere to send notes.
MigrationMarker read_migration_marker(const fs::path& folder) {
    return read_marker(folder, [](const std::string& line) { startup_notes::push_startup_note(line); });
}

namespace {
// Understands "done", "pending:<folder>" and "history-done:<folder>", after trimming. Anything
// else, an empty file included, is Unparseable and gets rebuilt by run(); invalid UTF-8 counts as
// Unreadable, which run() leaves untouched.
MigrationMarker read_marker(const fs::path& folder, const Note& note) {
    auto bytes = read_record(folder / kMarkerName, note);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) return {MigrationMarker::Kind::Missing, {}, {}};
        return {MigrationMarker::Kind::Unreadable, {}, bytes.error().message()};
    }
    if (!utf8::is_valid(*bytes)) return {MigrationMarker::Kind::Unreadable, {}, std::string(utf8::kInvalidUtf8)};
    const std::string text = trim(*bytes);
    if (text == "done") return {MigrationMarker::Kind::Done, {}, {}};
    // Splits at the first colon only, so a folder may contain more of them: "pending:/mnt/a:b"
    // gives the source "/mnt/a:b".
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {MigrationMarker::Kind::Unparseable, {}, {}};
    const std::string prefix = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1);
    if (prefix == "pending") return {MigrationMarker::Kind::Pending, rest, {}};
    if (prefix == "history-done") return {MigrationMarker::Kind::HistoryDone, rest, {}};
    return {MigrationMarker::Kind::Unparseable, {}, {}};
}
}  // namespace

// May rewrite the stamp, since read_stamp repairs a time more than a year off.
StampRead read_stamp_file(const LegacyEnv& env, const fs::path& folder, const std::string& name) {
    return Migration(env).read_stamp(folder, name);
}

bool stamp_older_than_week(const LegacyEnv& env, const fs::path& folder, const std::string& name) {
    return Migration(env).older_than_week(folder, name);
}

bool set_aside_orphan_wal(const LegacyEnv& env, const fs::path& folder) { return Migration(env).set_aside_orphans(folder); }

MigrationOutcome migrate_legacy_layout(const LegacyEnv& env) { return Migration(env).run(); }

// Gives a line only when something came from the legacy place. A fresh installation has performed
// set but holds just the seeded-defaults entry, so `taken` is 0 and nothing is returned.
std::optional<std::string> legacy_migration_summary(const MigrationOutcome& outcome) {
    if (!outcome.performed) return std::nullopt;
    const auto taken = std::count_if(outcome.migrated.begin(), outcome.migrated.end(),
                                     [](const std::string& entry) { return entry != kSeededDefaultsEntry; });
    if (taken == 0) return std::nullopt;
    return fmt::format("data_paths: migrated {} files from legacy location", taken);
}

// The temporary environment lives until the call has returned, which is long enough for the
// reference held by Migration.
MigrationOutcome migrate_legacy_layout() { return migrate_legacy_layout(process_env()); }

}  // namespace brimvale::legacy
