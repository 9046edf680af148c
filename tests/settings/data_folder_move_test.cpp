/*
 * Checks how the data folder is settled at start-up: the earlier folder is renamed to the new
 * place and a link is left behind, or one of the two stays in use with a note saying why. Tests
 * build a Home of real files in a temporary folder, arrange a starting state or an injected
 * failure, settle, and compare contents, links and notes with what was there before. Others run
 * the same step through the process's own path resolution, where notes wait for a flush and
 * notices for an announcement. Those queues belong to the process, so they are reset between
 * simulated starts.
 */
#include "data/data_folder_move.hpp"

#include "app/app_handle.hpp"
#include "data/data_paths.hpp"
#include "data/record_file.hpp"
#include "data/startup_notes.hpp"
#include "data/store_reset_notices.hpp"
#include "engine/history/sqlite_connection.hpp"
#include "log/log.hpp"
#include "platform/sim/sim_file_system.hpp"
#include "shell/shell.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_root.hpp"
#include "support/unusual_entries.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using platform::sim::FsOp;

// Relative path -> content of every regular file under `root` (links not followed).
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A root that is missing or is no folder reads as an empty map, so a snapshot can be taken
    // before the new place exists. A root that is itself a link is followed, which lets a test
    // compare the earlier folder even where it is the user's own link to another disk.
    if (!fs::is_directory(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out[fs::relative(e.path(), root).string()] = ss.str();
    }
    return out;
}

// Creates the parent folders too, so writing a file under the new place also brings that place
// into being. The temporary stream closes at the end of its statement, so the text is on disk
// before anything is settled.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// An earlier data folder as a user has it: a history, a model, a recording, a log.
struct Home {
    // Must stay the first member, because the two paths below are built from it in declaration
    // order.
    fs::path base = make_temp_dir("move");
    // This path and the next agree with the config and share folders that start() hands over as
    // the XDG variables, so both ways of settling meet the same two places.
    fs::path earlier = base / "config" / "Brimvale" / "data";
    fs::path current = base / "share" / "Brimvale";
    // Works on the real files below base, except where a test makes one operation on one path
    // fail.
    platform::sim::SimFileSystem disk;
    std::vector<std::string> notes;  // every note, in order
    std::vector<log::Level> levels;  // each note's level
    std::vector<std::pair<fs::path, fs::path>> both;  // the calls of both_hold_data
    // What the earlier folder held when it was built; a whole move must reproduce exactly this at
    // the new place.
    std::map<std::string, std::string> before;

    Home() {
        // The length is given because the text contains a zero byte, at which a plain literal
        // would end. Fifteen characters, that zero, seven more and the literal's closing zero make
        // 24.
        write(earlier / "history.db", std::string("SQLite format 3\0history", 24));
        write(earlier / "models" / "ggml" / "ggml-tiny.bin", std::string(4096, '\x5a'));
        write(earlier / "recordings" / "2026-01-01.wav", "RIFF....WAVE");
        write(earlier / "logs" / "shell.log", "[10:00:00] [INFO ] started\n");
        // Taken after all the files are written; anything a test adds later, such as a move
        // record, is not part of it.
        before = contents(earlier);
    }

    // Settles the two folders once and gathers what was reported. Calling it again on the same
    // Home plays the next start, with notes added to those already held unless the test clears
    // them.
    fs::path settle() {
        // Makes a callback for one level that appends to both lists together, so that notes and
        // levels at the same index belong to the same report.
        const auto kept = [this](log::Level level) {
            return [this, level](const std::string& n) {
                notes.push_back(n);
                levels.push_back(level);
            };
        };
        return data_paths::settle_data_folder(
            earlier, current, disk,
            {.warn = kept(log::Level::Warn),
             .info = kept(log::Level::Info),
             .both_hold_data = [this](const fs::path& e, const fs::path& c) { both.emplace_back(e, c); }});
    }
};

// Both rows must end alike: an empty folder at the new place is no obstacle and leaves no trace in
// the result or the note.
TEST(DataFolderMove, MovesTheEarlierFolderWholeAndLeavesALinkBehind) {
    struct Case {
        const char* what;
        std::function<void(Home&)> arrange;
    };
    const std::vector<Case> cases = {
        {"nothing at the new place, not even its parent", [](Home&) {}},
        {"an empty folder at the new place", [](Home& h) { fs::create_directories(h.current); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home h;
        c.arrange(h);
        // The return value is the folder to use from now on, and after a move that is the new one.
        EXPECT_EQ(h.settle(), h.current);
        EXPECT_EQ(contents(h.current), h.before) << "history, model, recording and log arrive whole";
        ASSERT_TRUE(fs::is_symlink(h.earlier));
        EXPECT_EQ(fs::read_symlink(h.earlier), h.current);
        EXPECT_EQ(h.notes, std::vector<std::string>{"moved the data folder " + h.earlier.string() + " to " +
                                                    h.current.string()});

        // The next start finds the link it left and says nothing.
        h.notes.clear();
        EXPECT_EQ(h.settle(), h.current);
        EXPECT_TRUE(h.notes.empty());
        EXPECT_EQ(contents(h.current), h.before);
    }
}

// Logs, a stray desktop file and empty store folders do not make the new place count as holding
// data, so the earlier folder still moves. Since the new place has entries to keep, nothing
// already there may be overwritten.
TEST(DataFolderMove, StrayEntriesAtTheNewPlaceAreNoDataAndEverythingMovesIn) {
    struct Case {
        const char* what;
        std::function<void(Home&)> arrange;
        std::map<std::string, std::string> also;  // the new place's own files, kept as they were
    };
    const std::vector<Case> cases = {
        {"an empty logs folder", [](Home& h) { fs::create_directories(h.current / "logs"); }, {}},
        {"a file manager's .directory",
         [](Home& h) { write(h.current / ".directory", "[Desktop Entry]\nIcon=folder\n"); },
         {{".directory", "[Desktop Entry]\nIcon=folder\n"}}},
        {"a logs folder with a log of the same name",
         [](Home& h) { write(h.current / "logs" / "shell.log", "newer\n"); },
         {{"logs/shell.log", "newer\n"}}},
        {"empty store folders", [](Home& h) {
             fs::create_directories(h.current / "models");
             fs::create_directories(h.current / "recordings");
         }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home h;
        c.arrange(h);
        EXPECT_EQ(h.settle(), h.current);
        // Starts from the earlier files and lays the new place's own over them. In the log row,
        // the "started" text ends up under logs/shell.log.earlier and "newer" stays at
        // logs/shell.log.
        auto expected = h.before;
        for (const auto& [name, text] : c.also) {
            // The earlier folder's file of a taken name is kept beside it.
            if (expected.contains(name)) expected[name + ".earlier"] = expected[name];
            // Has to come after the copy above; the other way round the ".earlier" entry would
            // receive the new place's text.
            expected[name] = text;
        }
        EXPECT_EQ(contents(h.current), expected);
        ASSERT_TRUE(fs::is_symlink(h.earlier));
        EXPECT_EQ(fs::read_symlink(h.earlier), h.current);
        EXPECT_EQ(h.notes, std::vector<std::string>{"moved the data folder " + h.earlier.string() + " to " +
                                                    h.current.string()});
    }
}

TEST(DataFolderMove, AStartKilledHalfWayIsFinishedByTheNextStart) {
    // Killed between the rename and the link: the moved folder carries the
    // record of where it came from.
    {
        Home h;
        // Written into the earlier folder before the rename, so that the record travels with it
        // and names the place where the link is due.
        write(h.earlier / data_paths::kMoveRecord, h.earlier.string());
        fs::create_directories(h.current.parent_path());
        fs::rename(h.earlier, h.current);
        EXPECT_EQ(h.settle(), h.current);
        ASSERT_TRUE(fs::is_symlink(h.earlier));
        EXPECT_EQ(fs::read_symlink(h.earlier), h.current);
        // The snapshot has no record in it, so equality also proves that the record was removed.
        EXPECT_EQ(contents(h.current), h.before) << "the record goes once the link is there";
        EXPECT_EQ(h.notes, std::vector<std::string>{"finished moving the data folder " + h.earlier.string() + " to " +
                                                    h.current.string()});
        // A folder moved by someone else (no record) is nobody's to link.
        Home other;
        fs::create_directories(other.current.parent_path());
        fs::rename(other.earlier, other.current);
        EXPECT_EQ(other.settle(), other.current);
        // Looks at the entry itself, so even a link that points nowhere would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(other.earlier)));
        EXPECT_TRUE(other.notes.empty());
    }
    // Killed during an entry-by-entry move into a place with a stray entry:
    // the history went, the models did not. The next start moves the rest
    // although the new place now holds a store.
    {
        Home h;
        fs::create_directories(h.current / "logs");
        // In a move entry by entry the record lies at the new place from the start. It is what
        // tells this state from two folders that both hold data, where the earlier one would be
        // left alone.
        write(h.current / data_paths::kMoveRecord, h.earlier.string());
        fs::rename(h.earlier / "history.db", h.current / "history.db");
        EXPECT_EQ(h.settle(), h.current);
        EXPECT_EQ(contents(h.current), h.before);
        ASSERT_TRUE(fs::is_symlink(h.earlier));
        EXPECT_EQ(h.notes.size(), 1u);
    }
}

TEST(DataFolderMove, NothingToMoveUsesTheNewPlaceSilently) {
    Home h;
    fs::remove_all(h.earlier);
    // The path is returned although nothing exists there yet, so a caller cannot take the result
    // as proof that the folder is present.
    EXPECT_EQ(h.settle(), h.current);
    EXPECT_TRUE(h.notes.empty());
    EXPECT_FALSE(fs::exists(h.base / "share")) << "the new place is created later, with the other folders";
}

// Every row ends with one warning and with both folders' files as they were. In all but the last
// the earlier folder stays in use; where both hold data, the new one does.
TEST(DataFolderMove, WhereTheRenameCannotBeDoneTheEarlierFolderStaysInUseUncopied) {
    struct Case {
        const char* what;
        std::function<void(Home&)> arrange;
        // Plain function pointers suffice, since the row functions capture nothing and get the
        // Home as an argument. The expected texts hold temporary paths that are known only once
        // the Home exists.
        fs::path (*expected)(const Home&);
        std::string (*note)(const Home&);
    };
    const auto earlier = [](const Home& h) { return h.earlier; };
    const std::vector<Case> cases = {
        {"another file system",
         [](Home& h) { h.disk.fail(FsOp::Rename, h.earlier, std::error_code(EXDEV, std::generic_category())); },
         earlier,
         [](const Home& h) {
             return "the data folder stays at " + h.earlier.string() + ": " + h.current.string() +
                    " lies on another file system, and the folder is moved only by renaming it, never by copying";
         }},
        {"the rename refused",
         [](Home& h) { h.disk.fail(FsOp::Rename, h.earlier, std::make_error_code(std::errc::permission_denied)); },
         earlier,
         [](const Home& h) {
             return "the data folder stays at " + h.earlier.string() + ": moving it to " + h.current.string() +
                    " failed (" + std::make_error_code(std::errc::permission_denied).message() + ")";
         }},
        {"the new place's parent cannot be made",
         [](Home& h) {
             // The failure is set on the parent, because that is the folder created before the
             // rename; the new place itself comes into being through the rename.
             h.disk.fail(FsOp::CreateDirectories, h.current.parent_path(),
                         std::make_error_code(std::errc::read_only_file_system));
         },
         earlier,
         [](const Home& h) {
             return "the data folder stays at " + h.earlier.string() + ": " + h.current.parent_path().string() +
                    " cannot be created (" + std::make_error_code(std::errc::read_only_file_system).message() + ")";
         }},
        {"a file in the way", [](Home& h) { write(h.current, "not a folder"); }, earlier,
         [](const Home& h) {
             return "the data folder stays at " + h.earlier.string() + ": " + h.current.string() +
                    " is in the way (not a folder)";
         }},
        {"the user's own link to another disk",
         [](Home& h) {
             // The real folder is moved to the other place first and the link is then made at its
             // old path. The earlier path therefore still reads as the same contents, which the
             // check below relies on.
             const fs::path elsewhere = h.base / "big-disk" / "brimvale";
             fs::create_directories(elsewhere.parent_path());
             fs::rename(h.earlier, elsewhere);
             fs::create_directory_symlink(elsewhere, h.earlier);
         },
         earlier,
         [](const Home& h) {
             return "the data folder stays at " + h.earlier.string() + ": it is a symbolic link (to " +
                    (h.base / "big-disk" / "brimvale").string() + "), used where it points";
         }},
        {"both places hold data",
         [](Home& h) { write(h.current / "history.db", "newer history"); },
         [](const Home& h) { return h.current; },
         [](const Home& h) {
             return h.earlier.string() + " and " + h.current.string() + " both hold data; using " +
                    h.current.string() + " and leaving " + h.earlier.string() + " as it is";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home h;
        c.arrange(h);
        // Taken after the row is arranged, because some rows put files of their own at the new
        // place.
        const auto current_before = contents(h.current);
        EXPECT_EQ(h.settle(), c.expected(h));
        EXPECT_EQ(h.notes, std::vector<std::string>{c.note(h)});
        EXPECT_EQ(h.levels, std::vector<log::Level>{log::Level::Warn});
        // Only stores at both places are told to the user.
        EXPECT_EQ(h.both.size(), std::string_view(c.what) == "both places hold data" ? 1u : 0u);
        EXPECT_EQ(contents(h.earlier), h.before) << "the earlier folder is untouched";
        EXPECT_EQ(contents(h.current), current_before) << "nothing is copied";
    }
}

// One start of the installed layout in `h`'s folders through the running
// process's own wiring (process_inputs): its notes go to the start-up queue
// and its notices to the interface's held notices.
data_paths::DataPaths start(Home& h) {
    // Begins with the real process's inputs so that its reporting stays wired up, then replaces
    // what would reach outside the Home: environment, program path, current folder and file
    // system.
    auto in = data_paths::process_inputs();
    const std::map<std::string, std::string> env = {{"HOME", (h.base / "home").string()},
                                                    {"XDG_CONFIG_HOME", (h.base / "config").string()},
                                                    {"XDG_DATA_HOME", (h.base / "share").string()},
                                                    {"XDG_CACHE_HOME", (h.base / "cache").string()}};
    // Holds its own copy of the map, so it does not depend on the local one. A variable not listed
    // is reported as unset, which keeps the real environment of the machine out of the result.
    in.env = [env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    in.executable_path = h.base / "bin" / "brimvale";
    in.current_dir = h.base;
    // Lets failures arranged on the Home's disk act here as well. It is a plain pointer, so the
    // Home has to outlive the call.
    in.fs = &h.disk;
    const auto paths = data_paths::resolve_data_paths(in);
    EXPECT_TRUE(paths.has_value());
    // A failed resolution is already recorded above; the empty value only lets the calling test go
    // on.
    return paths.value_or(data_paths::DataPaths{});
}

// The start-up notes and notices of a fresh process, and the interface's
// window that hears the notices.
class DataFolderMoveStart : public ::testing::Test {
protected:
    // Clears both queues before the window is installed, so that nothing left by an earlier test
    // in the same process is heard here.
    DataFolderMoveStart() {
        startup_notes::reset_startup_notes_for_testing();
        store_reset_notices::reset_store_reset_notices_for_testing();
        app::install_shell(shell_.get());
        events_.attach(*shell_);
    }
    ~DataFolderMoveStart() override {
        // The installed shell is a plain pointer to the member below, so it is withdrawn before
        // that member is destroyed.
        app::install_shell(nullptr);
        startup_notes::reset_startup_notes_for_testing();
        store_reset_notices::reset_store_reset_notices_for_testing();
    }
    // The next start is another process: nothing held, nothing announced.
    void restart() {
        // Drops only what the process holds. The shell stays installed and the recorder keeps the
        // events it has seen, so tests that count events clear the recorder themselves.
        startup_notes::reset_startup_notes_for_testing();
        store_reset_notices::reset_store_reset_notices_for_testing();
    }
    std::vector<test::SeenEvent> told() const { return events_.named(store_reset_notices::kDataFolderLeftEvent); }

    // Declared before the recorder that is attached to it, so that it is built first and destroyed
    // last.
    std::unique_ptr<shell::Shell> shell_ = shell::make_sim_shell();
    test::EventRecorder events_;
};

// Goes through the start-up queue instead of Home's own callbacks, so it covers what the tests
// above cannot: the text, level and target with which a note finally reaches the log.
TEST_F(DataFolderMoveStart, EachNoteOfTheMoveIsLoggedAtItsLevel) {
    struct Case {
        const char* what;
        std::function<void(Home&)> arrange;
        log::Level level;
        std::string (*note)(const Home&);
    };
    const auto moved = [](const Home& h) {
        return "moved the data folder " + h.earlier.string() + " to " + h.current.string();
    };
    const std::vector<Case> cases = {
        {"moved by one rename", [](Home&) {}, log::Level::Info, moved},
        {"moved in beside a stray logs folder", [](Home& h) { fs::create_directories(h.current / "logs"); },
         log::Level::Info, moved},
        {"finished after a start killed before the link",
         [](Home& h) {
             // The same state as a start killed between the rename and the link: record inside,
             // folder already at the new place, nothing at the old one.
             write(h.earlier / data_paths::kMoveRecord, h.earlier.string());
             fs::create_directories(h.current.parent_path());
             fs::rename(h.earlier, h.current);
         },
         log::Level::Info,
         [](const Home& h) {
             return "finished moving the data folder " + h.earlier.string() + " to " + h.current.string();
         }},
        {"the rename refused",
         [](Home& h) { h.disk.fail(FsOp::Rename, h.earlier, std::make_error_code(std::errc::permission_denied)); },
         log::Level::Warn,
         [](const Home& h) {
             return "the data folder stays at " + h.earlier.string() + ": moving it to " + h.current.string() +
                    " failed (" + std::make_error_code(std::errc::permission_denied).message() + ")";
         }},
        {"moved, but no link could be left",
         [](Home& h) {
             // Only making the link fails; the rename before it succeeds, so the note reports a
             // move and becomes a warning for the missing link.
             h.disk.fail(FsOp::CreateSymlink, h.earlier, std::make_error_code(std::errc::permission_denied));
         },
         log::Level::Warn,
         [](const Home& h) {
             return "moved the data folder " + h.earlier.string() + " to " + h.current.string() +
                    "; no link to it could be left at " + h.earlier.string() + " (" +
                    std::make_error_code(std::errc::permission_denied).message() +
                    "), so a path in the settings that names the old folder must be chosen again";
         }},
        {"both places hold data", [](Home& h) { write(h.current / "history.db", "newer history"); },
         log::Level::Warn,
         [](const Home& h) {
             return h.earlier.string() + " and " + h.current.string() + " both hold data; using " +
                    h.current.string() + " and leaving " + h.earlier.string() + " as it is";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        Home h;
        c.arrange(h);
        // Opened before the start, so that a note logged too early would be caught by the first
        // check.
        LogCapture log;
        start(h);
        EXPECT_TRUE(log.containing("data_paths: ").empty()) << "the notes wait for the logger";
        startup_notes::flush_startup_notes();
        const auto records = log.containing("data_paths: ");
        // Exactly one note for each start, which also makes the indexing below valid.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "data_paths: " + c.note(h));
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].target, "brimvale_lib::data_paths");
    }
}

// The user hears of two filled folders once, while the log gets its warning at every start. A
// record at the new place, holding the earlier folder's path, carries that memory from one process
// to the next.
TEST_F(DataFolderMoveStart, BothPlacesHoldingStoresIsToldOnceWithTheEarlierFolder) {
    Home h;
    write(h.current / "history.db", "newer history");
    const auto current_before = contents(h.current);
    const nlohmann::json notice = {{"path", h.earlier.string()}, {"in_use", h.current.string()}};

    // Held until start-up announces (the windows listen), then sent once;
    // the run keeps it for a page that asks later.
    const auto first = start(h);
    EXPECT_EQ(first.data_dir, h.current);
    // Filled only while the notice is still owed; the later starts below get nothing here although
    // the earlier folder still exists.
    EXPECT_EQ(first.earlier_left, h.earlier);
    EXPECT_TRUE(told().empty());
    store_reset_notices::announce_pending_store_resets();
    // The second call must send nothing, which the count of one below confirms.
    store_reset_notices::announce_pending_store_resets();
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0].payload, notice);
    EXPECT_EQ(contents(h.earlier), h.before) << "the earlier folder is left as it was";
    auto expected_current = current_before;
    // The record is the one change allowed at the new place, and its content is the path the user
    // was told about.
    expected_current[data_paths::kLeftNoticeRecord] = h.earlier.string();
    EXPECT_EQ(contents(h.current), expected_current) << "only the record that it was told is added";

    // Later starts still use the new place and log the warning, but do not tell it again.
    for (int later = 0; later < 2; ++later) {
        restart();
        events_.clear();
        LogCapture log;
        const auto later_start = start(h);
        EXPECT_EQ(later_start.data_dir, h.current);
        EXPECT_EQ(later_start.earlier_left, std::nullopt);
        store_reset_notices::announce_pending_store_resets();
        startup_notes::flush_startup_notes();
        EXPECT_TRUE(told().empty());
        EXPECT_EQ(log.containing("both hold data").size(), 1u);
        EXPECT_EQ(contents(h.earlier), h.before);
    }
}

// A start alone does not settle the notice, nor does an announcement that nobody could hear: only
// one that was delivered leaves the record. A record naming a different folder does not count for
// this one.
TEST_F(DataFolderMoveStart, ANoticeThatWasNeverSentIsToldByTheNextStart) {
    struct Case {
        const char* what;
        std::function<void(Home&)> end_first_start;
    };
    const std::vector<Case> cases = {
        {"the first start ended before it announced", [](Home&) {}},
        {"the first start announced without a window to hear it",
         [](Home&) {
             // Takes the window away before announcing, so the notice has no listener.
             app::install_shell(nullptr);
             store_reset_notices::announce_pending_store_resets();
         }},
        {"the record names another earlier folder",
         [](Home& h) { write(h.current / data_paths::kLeftNoticeRecord, (h.base / "elsewhere").string()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        events_.clear();
        Home h;
        write(h.current / "history.db", "newer history");
        start(h);
        c.end_first_start(h);
        // One row withdrew the shell; it is put back for all of them so that the second start has
        // a window to tell.
        app::install_shell(shell_.get());
        restart();
        const auto again = start(h);
        EXPECT_EQ(again.data_dir, h.current);
        EXPECT_EQ(again.earlier_left, h.earlier);
        store_reset_notices::announce_pending_store_resets();
        // The recorder was cleared before the first start, so the single event covers both starts
        // and shows that the first one sent nothing.
        ASSERT_EQ(told().size(), 1u);
        EXPECT_EQ(told()[0].payload["path"], h.earlier.string());
    }
}

// ------------------------------------------------ the history and its logs

using engine::history::Connection;

// A history of `rows` dictations named "<who> <n>" at `folder`, the way a run
// killed with its last `in_log` rows still in the write-ahead log leaves it:
// the database, and its -wal and -shm files when `in_log` is not 0. Only
// the files listed in `keep` are left.
void make_history(const fs::path& folder, const std::string& who, int rows, int in_log,
                  const std::vector<std::string>& keep) {
    // The database is made in a folder of its own, so that only the chosen files ever reach the
    // target and no connection is ever open on them there.
    const fs::path work = make_temp_dir("history-maker");
    const fs::path db_path = work / "history.db";
    {
        auto db = Connection::open(db_path);
        // Assertions that end the function are only possible because it returns nothing; the
        // caller carries on after such a failure.
        ASSERT_TRUE(db) << db.error();
        // Automatic checkpoints are switched off, as SQLite would otherwise move logged rows into
        // the database by itself and the split asked for would not hold.
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                             "CREATE TABLE transcriptions (text TEXT);"));
        // Puts the table into the database file, so that the file is usable even without its log.
        ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
        for (int i = 0; i < rows; ++i) {
            // Empties the log just before the last in_log rows. With 40 rows and 15 in the log
            // this happens at i = 25: rows 0 to 24 are in the database and 25 to 39 only in the
            // log. With in_log at 0 the index is never reached, and the checkpoint after the loop
            // does the work.
            if (i == rows - in_log) {
                ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
            }
            ASSERT_TRUE(db->exec(fmt::format("INSERT INTO transcriptions VALUES ('{} {}');", who, i)));
        }
        if (in_log == 0) {
            ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
        }
        // Copied while open: what a killed process leaves.
        fs::create_directories(folder);
        for (const auto& name : keep) {
            if (in_log == 0 && name != "history.db") continue;  // checkpointed: the logs are empty
            fs::copy_file(work / name, folder / name, fs::copy_options::overwrite_existing);
        }
    }
    // Stands outside the block so that the connection is closed before its files are deleted. The
    // copies had to be made inside it, because SQLite folds in and removes the log when the last
    // connection closes.
    fs::remove_all(work);
}

// Reads the texts in the order of insertion. SQLite also reads a log lying beside the database, so
// rows held only there are included, and a missing log shows as missing rows.
std::vector<std::string> history_rows(const fs::path& db_path) {
    std::vector<std::string> out;
    auto db = Connection::open(db_path);
    // An error is returned as a single row, so a comparison with the expected rows fails and
    // prints the reason.
    if (!db) return {"cannot open: " + db.error()};
    auto rows = db->prepare("SELECT text FROM transcriptions ORDER BY rowid");
    if (!rows) return {"cannot read: " + rows.error()};
    for (auto row = rows->step(); row && *row; row = rows->step()) out.push_back(rows->column_text(0));
    return out;
}

// Must use the same wording and the same count from 0 as make_history.
std::vector<std::string> named_rows(const std::string& who, int rows) {
    std::vector<std::string> out;
    for (int i = 0; i < rows; ++i) out.push_back(fmt::format("{} {}", who, i));
    return out;
}

// A file that does not exist reads as empty, so two absent files compare equal. The log test
// relies on this for a history that has no log.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The new place holds only the logs of another database (deleted by hand):
// the user's history moves in and meets none of them; they are kept under
// an ".orphan" name that a note gives.
TEST(DataFolderMove, TheHistoryMovesInWithItsOwnLogsOnlyAndAStrayLogIsKeptAside) {
    struct Case {
        const char* what;
        int users_rows_in_log;                  // 0: the user's history has no -wal
        std::vector<std::string> stray_files;   // the other database's files at the new place
    };
    const std::vector<Case> cases = {
        {"a stray -wal at the new place", 0, {"history.db-wal"}},
        {"the user's own -wal beside it and a stray -wal and -shm at the new place", 15,
         {"history.db-wal", "history.db-shm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home h;
        // The history that Home writes is only a header-like text; SQLite needs a real database
        // here.
        fs::remove(h.earlier / "history.db");
        make_history(h.earlier, "mine", 40, c.users_rows_in_log, {"history.db", "history.db-wal", "history.db-shm"});
        // Confirms the arrangement itself: a log that is missing or unexpected would make the
        // checks below prove nothing.
        ASSERT_EQ(fs::exists(h.earlier / "history.db-wal"), c.users_rows_in_log != 0);
        // All 30 rows are in the log, and the list of files leaves out the database, so the new
        // place holds strays only.
        make_history(h.current, "foreign", 30, 30, c.stray_files);
        std::vector<std::pair<std::string, std::string>> strays;
        for (const auto& name : c.stray_files) strays.emplace_back(name, bytes_of(h.current / name));
        // Read before settling, while the file is still at its first place; empty in the row
        // without a log.
        const auto own_log = bytes_of(h.earlier / "history.db-wal");

        EXPECT_EQ(h.settle(), h.current);
        // Compared before the next line opens the database, since closing that connection may fold
        // the log in and delete it.
        EXPECT_EQ(bytes_of(h.current / "history.db-wal"), own_log) << "the history's log is its own, or none";
        EXPECT_EQ(history_rows(h.current / "history.db"), named_rows("mine", 40));
        std::vector<std::string> expected_notes;
        // One note is expected for each stray, in the order of the row's list, and the note of the
        // move comes after them.
        for (const auto& [name, bytes] : strays) {
            EXPECT_EQ(bytes_of(h.current / (name + ".orphan")), bytes) << name << " is kept as it was";
            expected_notes.push_back(name + " in " + h.current.string() + " had no database beside it — kept as " +
                                     name + ".orphan, so that the history moved in does not meet it");
        }
        expected_notes.push_back("moved the data folder " + h.earlier.string() + " to " + h.current.string());
        EXPECT_EQ(h.notes, expected_notes);
        // Entries with a taken name are elsewhere kept under ".earlier". For the user's log that
        // would cut it off from its database and lose the 15 rows that are only in it.
        EXPECT_FALSE(fs::exists(h.current / "history.db-wal.earlier")) << "the user's log is never renamed away";
    }
}

// A stray log that cannot be set aside keeps the earlier folder in use, the
// history with it.
TEST(DataFolderMove, AStrayLogThatCannotBeSetAsideKeepsTheEarlierFolderInUse) {
    Home h;
    fs::remove(h.earlier / "history.db");
    make_history(h.earlier, "mine", 5, 0, {"history.db"});
    make_history(h.current, "foreign", 3, 3, {"history.db-wal"});
    // Refuses the rename of the stray log alone; moving the user's own files would still be
    // possible.
    h.disk.fail(FsOp::Rename, h.current / "history.db-wal", std::make_error_code(std::errc::permission_denied));

    EXPECT_EQ(h.settle(), h.earlier);
    EXPECT_EQ(history_rows(h.earlier / "history.db"), named_rows("mine", 5));
    EXPECT_FALSE(fs::exists(h.current / "history.db"));
    // A record left here would make the next start take this for a move half done and carry on
    // with it.
    EXPECT_FALSE(fs::exists(h.current / data_paths::kMoveRecord));
    ASSERT_EQ(h.notes.size(), 1u);
    EXPECT_EQ(h.notes[0], "the data folder stays at " + h.earlier.string() + ": history.db-wal in " +
                              h.current.string() + " has no database beside it and cannot be set aside (" +
                              std::make_error_code(std::errc::permission_denied).message() + ")");
}

// ------------------------------------------------------------- the records

TEST_F(DataFolderMoveStart, ARecordThatIsNoPlainSmallFileIsNoRecordAndSaidOnce) {
    struct Layout {
        const char* what;
        const char* record;
        std::function<void(Home&)> arrange;
    };
    const std::vector<Layout> layouts = {
        {"every start after the move", data_paths::kMoveRecord,
         [](Home& h) {
             // Builds by hand what a finished move leaves: the data at the new place and a link at
             // the old one.
             fs::create_directories(h.current.parent_path());
             fs::rename(h.earlier, h.current);
             fs::create_directory_symlink(h.current, h.earlier);
         }},
        {"both places hold stores", data_paths::kLeftNoticeRecord,
         [](Home& h) { write(h.current / "history.db", "newer history"); }},
    };
    for (const auto& layout : layouts) {
        for (const auto& kind : unusual_entries()) {
            SCOPED_TRACE(std::string(layout.what) + ", " + kind.what);
            restart();
            // These notes are kept apart from the queues that restart() empties, so they need a
            // reset of their own for each case.
            data_paths::reset_record_notes_for_testing();
            Home h;
            layout.arrange(h);
            const fs::path record = h.current / layout.record;
            kind.make(record);
            LogCapture log;

            EXPECT_EQ(start(h).data_dir, h.current);
            startup_notes::flush_startup_notes();
            // Filtered by the record's path, because with stores at both places the start also
            // logs its warning about the two folders.
            const auto said = log.containing(record.string());
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].message.find("counts as no record"), std::string::npos) << said[0].message;
            EXPECT_EQ(said[0].level, log::Level::Warn);
        }
    }
}

TEST(DataFolderMove, AMissingLinkIsSaidButTheMoveStands) {
    Home h;
    h.disk.fail(FsOp::CreateSymlink, h.earlier, std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(h.settle(), h.current);
    // Also shows that no move record stays behind, although the link it was kept for could not be
    // made.
    EXPECT_EQ(contents(h.current), h.before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.earlier)));
    ASSERT_EQ(h.notes.size(), 1u);
    EXPECT_EQ(h.notes[0], "moved the data folder " + h.earlier.string() + " to " + h.current.string() +
                              "; no link to it could be left at " + h.earlier.string() + " (" +
                              std::make_error_code(std::errc::permission_denied).message() +
                              "), so a path in the settings that names the old folder must be chosen again");
}

// Real mounts where the data should go: a second file system (tmpfs), and a
// bind mount of a folder of the same file system, across which a rename is
// refused all the same.
TEST(DataFolderMove, AcrossARealMountTheEarlierFolderStaysInUse) {
    // Uses the kernel's own refusal instead of an injected error, which takes the right to mount;
    // elsewhere the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    for (const bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
        Home h;
        const fs::path share = h.current.parent_path();
        const fs::path bound = h.base / "bound";
        // A mount point has to exist beforehand. The mount covers the new place's parent, so the
        // rename would have to cross into it.
        fs::create_directories(share);
        fs::create_directories(bound);
        const int mounted = bind ? ::mount(bound.c_str(), share.c_str(), nullptr, MS_BIND, nullptr)
                                 : ::mount("tmpfs", share.c_str(), "tmpfs", 0, "size=1m");
        if (mounted != 0) GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
        // Unmounts at the end of each round, also when an assertion leaves early. It is declared
        // after the Home and so runs before the Home is destroyed, and the lazy detach works even
        // if something still holds the mount.
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{share};

        EXPECT_EQ(h.settle(), h.earlier);
        EXPECT_EQ(contents(h.earlier), h.before);
        EXPECT_FALSE(fs::exists(h.current)) << "nothing is copied onto the other mount";
        ASSERT_EQ(h.notes.size(), 1u);
        // Both kinds of mount must give the same wording. A bind mount shares its device with the
        // original folder, so comparing device numbers would not tell them apart; the refused
        // rename does.
        EXPECT_NE(h.notes[0].find("lies on another file system"), std::string::npos) << h.notes[0];
    }
}

}  // namespace
}  // namespace brimvale::testing
