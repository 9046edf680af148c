/*
 * Runs the migration of an older installation's files inside a temporary folder tree and checks
 * the files, the record and the messages it leaves. LegacyEnv carries the paths, the clock and the
 * callbacks, so a test moves now and calls migrate_legacy_layout again to play a later start of
 * the program. Progress passes between such starts through small files in the data folder: a
 * marker that says done, pending or history-done, and stamps that hold a time in seconds. The
 * history is copied before the settings, and a migration that cannot finish is written off once a
 * stamp is more than a week old.
 */
#include "data/legacy_migration.hpp"

#include "data/record_file.hpp"
#include "support/test_data_root.hpp"
#include "support/unusual_entries.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
using legacy::MigrationMarker;
using legacy::StampRead;

// A fixed present, so ages and stamps come out as exact numbers. File times given to set_mtime are
// counted from it too, not from the real clock.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86'400;

// The temporary stream closes at the end of its statement, so the text is in the file before the
// next line reads it.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file gives an empty string, so comparing with non-empty text also shows that the file
// exists.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Has to come after the file is written, since writing sets the modification time to the real
// clock again.
void set_mtime(const fs::path& path, std::uint64_t secs) {
    struct utimbuf times {static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// An installation with its new data folders, an old one beside a fake
// executable, and a clock the test moves.
class LegacyMigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("legacy");
        env.config_dir = root / "new" / "config";
        env.data_dir = root / "new" / "data";
        env.settings_path = env.config_dir / "settings.json";
        env.calibration_path = env.data_dir / "calibration.json";
        env.recordings_dir = env.data_dir / "recordings";
        env.executable_dir = root / "old";
        env.home_dir = root / "home";
        // Only this made-up folder counts as a system folder, so the layout of the machine running
        // the tests has no say.
        env.system_folders = {root / "usr"};
        env.default_settings = root / "resources" / "settings.default.json";
        // Reads now at each call, so a test moves the clock for the next start without rebuilding
        // env.
        env.now_secs = [this] { return now; };
        env.pid = 4242;
        // Returning nullopt reports success; a string would be the error text.
        env.create_data_dirs = [this]() -> std::optional<std::string> {
            fs::create_directories(env.config_dir);
            fs::create_directories(env.data_dir);
            return std::nullopt;
        };
        env.note = [this](const std::string& n) { notes.push_back(n); };
        env.info = [this](const std::string& n) { infos.push_back(n); };
        // Only the data and home folders are made here. The config folder comes from
        // create_data_dirs or from put, and the old folder does not exist until a test fills it.
        fs::create_directories(env.data_dir);
        fs::create_directories(*env.home_dir);
        // The defaults say en and the old settings say de, so the language in the new file tells
        // where it came from.
        put(env.default_settings, R"({"language": "en"})");
    }

    // The raw text, so a comparison with "done" also fails on an added line end.
    std::string marker() const { return get(env.data_dir / legacy::kMarkerName); }
    // Looks through the notes of all starts so far; a test that means one start has to clear them
    // before it.
    bool noted(const std::string& part) const {
        return std::any_of(notes.begin(), notes.end(), [&](const auto& n) { return n.find(part) != std::string::npos; });
    }
    // The legacy layout beside the old executable.
    void make_legacy(bool with_history = true) {
        const fs::path old = *env.executable_dir;
        put(old / "settings.json", R"({"language": "de"})");
        // Leaving the history out lets a test look at the settings step without a database in
        // play.
        if (with_history) put(old / "history.db", "SQLite format 3");
        put(old / "calibration.json", "{}");
        put(old / "recordings" / "a.wav", "RIFF-a");
        put(old / "recordings" / "b.wav", "RIFF-b");
    }

    fs::path root;
    legacy::LegacyEnv env;
    std::uint64_t now = kNow;
    std::vector<std::string> notes;
    std::vector<std::string> infos;
};

TEST_F(LegacyMigrationTest, MarkerGrammar) {
    struct Case {
        std::string text;
        MigrationMarker::Kind kind;
        std::string source;
    };
    // Blanks and line ends around the text are dropped, and the source is everything after the
    // first colon, so "history-done:/srv/a:b" gives "/srv/a:b". Case matters, a keyword without
    // its colon is not understood, and an empty source still parses. Bytes that are not UTF-8 are
    // Unreadable, which is kept apart from text that is merely not understood.
    const std::vector<Case> cases = {
        {"done", MigrationMarker::Kind::Done, ""},
        {"  done \r\n", MigrationMarker::Kind::Done, ""},
        {"pending:/media/old", MigrationMarker::Kind::Pending, "/media/old"},
        {"pending:", MigrationMarker::Kind::Pending, ""},
        {"history-done:/srv/a:b", MigrationMarker::Kind::HistoryDone, "/srv/a:b"},
        {"pending", MigrationMarker::Kind::Unparseable, ""},
        {"finished:/x", MigrationMarker::Kind::Unparseable, ""},
        {"Done", MigrationMarker::Kind::Unparseable, ""},
        {"pending:\xff\xfe", MigrationMarker::Kind::Unreadable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put(env.data_dir / legacy::kMarkerName, c.text);
        const auto m = legacy::read_migration_marker(env.data_dir);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.source, c.source);
    }
    fs::remove(env.data_dir / legacy::kMarkerName);
    EXPECT_EQ(legacy::read_migration_marker(env.data_dir).kind, MigrationMarker::Kind::Missing);
}

// A pipe, a device, a folder or a huge file in the place of the marker or a
// stamp is no record: the start goes on as with none, and says so once.
TEST_F(LegacyMigrationTest, AnEntryThatIsNoPlainSmallFileIsNoRecordAndSaidOnce) {
    for (const char* name : {legacy::kMarkerName, legacy::kPendingStamp}) {
        for (const auto& kind : unusual_entries()) {
            SCOPED_TRACE(std::string(name) + ", " + kind.what);
            // Both folders go, so no settings or marker of the row before can make this start look
            // like an installation in use.
            fs::remove_all(env.data_dir);
            fs::remove_all(env.config_dir);
            fs::create_directories(env.data_dir);
            notes.clear();
            // What was already said is remembered in the process, not in the folder, so it is
            // cleared for each row that uses the same path again.
            data_paths::reset_record_notes_for_testing();
            const fs::path record = env.data_dir / name;
            kind.make(record);

            const auto outcome = legacy::migrate_legacy_layout(env);
            EXPECT_TRUE(fs::exists(env.settings_path)) << "a fresh installation, as with no record";
            // The note has to begin with the record's path, as find must return 0. Counting
            // instead of searching makes a repeated note fail.
            const auto said = std::count_if(notes.begin(), notes.end(), [&](const std::string& n) {
                return n.find(record.string() + " is ") == 0 && n.find("counts as no record") != std::string::npos;
            });
            EXPECT_EQ(said, 1);
            // These starts end with a done marker, with one exception: a folder in the marker's
            // own place is not replaced by a file, so the marker still reads as Missing.
            EXPECT_EQ(legacy::read_migration_marker(env.data_dir).kind,
                      std::string_view(name) == legacy::kMarkerName && std::string_view(kind.what) == "a folder"
                          ? MigrationMarker::Kind::Missing
                          : MigrationMarker::Kind::Done);
            EXPECT_TRUE(outcome.errors.empty());
        }
    }
}

TEST_F(LegacyMigrationTest, StampGrammarAndRepair) {
    struct Case {
        std::string text;
        StampRead::Kind kind;
        std::uint64_t secs;
    };
    // Blanks around the number and a leading plus are accepted, a minus is not.
    // 99999999999999999999 is above the largest 64-bit value, about 1.8e19, and has to be refused
    // instead of wrapping to some other time.
    const std::vector<Case> cases = {
        {std::to_string(kNow - 5), StampRead::Kind::Valid, kNow - 5},
        {" +" + std::to_string(kNow - 5) + "\n", StampRead::Kind::Valid, kNow - 5},
        {"+123", StampRead::Kind::Valid, kNow},  // more than a year old: rewritten with now
        {"-5", StampRead::Kind::NotANumber, 0},
        {"+", StampRead::Kind::NotANumber, 0},
        {"", StampRead::Kind::NotANumber, 0},
        {"12a", StampRead::Kind::NotANumber, 0},
        {"99999999999999999999", StampRead::Kind::NotANumber, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        put(env.data_dir / "stamp", c.text);
        const auto s = legacy::read_stamp_file(env, env.data_dir, "stamp");
        EXPECT_EQ(s.kind, c.kind);
        // NotANumber comes with secs at 0, so secs means something only after kind has been
        // checked.
        EXPECT_EQ(s.secs, c.secs);
    }
    // The repair must reach the file as well. If only the returned value were replaced, each later
    // start would read 123 again and count from its own present, and a week would never pass.
    put(env.data_dir / "stamp", "+123");
    legacy::read_stamp_file(env, env.data_dir, "stamp");
    EXPECT_EQ(get(env.data_dir / "stamp"), std::to_string(kNow));
}

TEST_F(LegacyMigrationTest, StampAgeFallsBackToPlausibleModificationTime) {
    put(env.data_dir / "stamp", "garbage");
    // The text is no number, so the file's modification time decides: eight days are more than a
    // week, and the six set below are not.
    set_mtime(env.data_dir / "stamp", kNow - 8 * kDay);
    EXPECT_TRUE(legacy::stamp_older_than_week(env, env.data_dir, "stamp"));
    set_mtime(env.data_dir / "stamp", kNow - 6 * kDay);
    EXPECT_FALSE(legacy::stamp_older_than_week(env, env.data_dir, "stamp"));
    // A time 400 days back is taken as wrong, not as very old, so the answer is the cautious one
    // and nothing is given up on its account.
    set_mtime(env.data_dir / "stamp", kNow - 400 * kDay);  // implausible
    EXPECT_FALSE(legacy::stamp_older_than_week(env, env.data_dir, "stamp"));
    // From here a valid number decides. An age equal to kWeekSecs is still within the week and one
    // second more is past it, so the comparison is strict.
    put(env.data_dir / "stamp", std::to_string(kNow - legacy::kWeekSecs));
    EXPECT_FALSE(legacy::stamp_older_than_week(env, env.data_dir, "stamp")) << "604799 s is not yet a week";
    put(env.data_dir / "stamp", std::to_string(kNow - legacy::kWeekSecs - 1));
    EXPECT_TRUE(legacy::stamp_older_than_week(env, env.data_dir, "stamp"));
    // A stamp that does not exist is not old, so it has to be written before a week can begin to
    // count.
    EXPECT_FALSE(legacy::stamp_older_than_week(env, env.data_dir, "absent"));
}

TEST_F(LegacyMigrationTest, LegacyFolderIsMigratedOnceAndMarkedDone) {
    make_legacy();
    // Takes the name of one of the two old recordings, which leaves only a.wav to be copied.
    put(env.recordings_dir / "b.wav", "already here");

    const auto first = legacy::migrate_legacy_layout(env);

    EXPECT_TRUE(first.performed);
    EXPECT_TRUE(first.errors.empty()) << first.errors.front();
    EXPECT_EQ(marker(), "done");
    EXPECT_EQ(get(env.data_dir / "history.db"), "SQLite format 3");
    EXPECT_EQ(get(env.calibration_path), "{}");
    EXPECT_EQ(get(env.recordings_dir / "a.wav"), "RIFF-a");
    EXPECT_EQ(get(env.recordings_dir / "b.wav"), "already here") << "a recording is never overwritten";
    EXPECT_EQ(get(env.settings_path), R"({"language": "de"})");
    // Also the order of the work, with the history first and the settings last. One database, one
    // calibration file, one recording and one settings file make the 4 files of the closing
    // message.
    const std::vector<std::string> expected = {"history.db", "calibration.json", "recordings/ (1 files)", "settings.json"};
    EXPECT_EQ(first.migrated, expected);
    EXPECT_TRUE(noted("1 recording(s) already in"));
    EXPECT_EQ(infos.back(), "data_paths: migration complete — 4 files migrated, 0 errors");
    // The source is left untouched; no temporary files remain.
    EXPECT_EQ(get(*env.executable_dir / "settings.json"), R"({"language": "de"})");
    // Looks at the top of the data folder only, not into recordings or the config folder.
    for (const auto& e : fs::directory_iterator(env.data_dir))
        EXPECT_EQ(e.path().filename().string().find(".migrating"), std::string::npos) << e.path();

    // A second start does nothing.
    put(*env.executable_dir / "settings.json", R"({"language": "fr"})");
    // Cleared so that the checks below see the second start alone. The old settings now say fr, so
    // a second copy would show in the new file, which has to stay at de.
    notes.clear();
    const auto second = legacy::migrate_legacy_layout(env);
    EXPECT_FALSE(second.performed);
    EXPECT_TRUE(second.migrated.empty());
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(get(env.settings_path), R"({"language": "de"})");
}

TEST_F(LegacyMigrationTest, ExistingSettingsAreKeptAsideBeforeReplacement) {
    make_legacy(false);
    put(env.settings_path, R"({"language": "it"})");
    // The marker states that a migration is owed, so the settings already in place are replaced
    // instead of being taken as the sign of an installation in use.
    put(env.data_dir / legacy::kMarkerName, "pending:" + env.executable_dir->string());

    const auto outcome = legacy::migrate_legacy_layout(env);

    EXPECT_EQ(marker(), "done");
    EXPECT_EQ(get(env.settings_path), R"({"language": "de"})");
    EXPECT_EQ(get(env.config_dir / "settings.json.pre-migration"), R"({"language": "it"})");
    EXPECT_TRUE(noted("kept " + env.settings_path.string() + " as "));
    EXPECT_EQ(outcome.migrated.back(), "settings.json");
}

TEST_F(LegacyMigrationTest, AllPreMigrationNamesTakenKeepsTheMarkerPending) {
    make_legacy(false);
    put(env.settings_path, "current");
    put(env.config_dir / "settings.json.pre-migration", "x");
    // With the plain name and -1 to -9 taken, ten in all, no name is left under which the current
    // settings could be kept, so they must not be replaced.
    for (int i = 1; i <= 9; ++i) put(env.config_dir / ("settings.json.pre-migration-" + std::to_string(i)), "x");
    put(env.data_dir / legacy::kMarkerName, "pending:" + env.executable_dir->string());

    const auto outcome = legacy::migrate_legacy_layout(env);

    EXPECT_EQ(get(env.settings_path), "current");
    // The marker moves from pending to history-done: the history is settled and only later steps
    // are still owed. Searching with rfind from position 0 tests for a prefix.
    EXPECT_EQ(marker().rfind("history-done:", 0), 0u) << marker();
    // An ASSERT, because calling back() on an empty list would be undefined behaviour.
    ASSERT_FALSE(outcome.errors.empty());
    EXPECT_EQ(outcome.errors.back(), "failed to copy settings.json: the settings already there could not be kept aside");
}

TEST_F(LegacyMigrationTest, OrphanWalIsSetAsideBeforeTheHistoryIsCopied) {
    make_legacy();
    // SQLite pairs a write-ahead log with its database by name. Left in place, this stray one
    // would be taken as belonging to the history copied in beside it.
    put(env.data_dir / "history.db-wal", "stray wal");
    const auto outcome = legacy::migrate_legacy_layout(env);
    EXPECT_EQ(get(env.data_dir / "history.db-wal.orphan"), "stray wal");
    EXPECT_EQ(get(env.data_dir / "history.db"), "SQLite format 3");
    EXPECT_TRUE(noted("history.db-wal in " + env.data_dir.string() + " had no database beside it — kept as history.db-wal.orphan"));
    EXPECT_EQ(marker(), "done");
}

TEST_F(LegacyMigrationTest, InterruptedStartResumesAndGivesUpOnTheHistoryAfterAWeek) {
    make_legacy();
    // A WAL in the way that cannot be moved: every .orphan name is taken.
    put(env.data_dir / "history.db-wal", "stray");
    put(env.data_dir / "history.db-wal.orphan", "older");
    for (int i = 1; i <= 9; ++i) put(env.data_dir / ("history.db-wal.orphan-" + std::to_string(i)), "older");

    auto outcome = legacy::migrate_legacy_layout(env);
    // The source is written into the marker, so a later start knows where to go on.
    EXPECT_EQ(marker(), "pending:" + env.executable_dir->string());
    // Counted, not just searched for, so the same error given twice would fail.
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), "a WAL is in the way in " + env.data_dir.string()), 1);
    EXPECT_TRUE(noted("migration unfinished: the history could not be copied from"));
    EXPECT_FALSE(fs::exists(env.settings_path)) << "the settings wait for the history";

    // The next start, a day later, resumes from the record and stamps its
    // first attempt; the start after that keeps that time.
    now += kDay;
    outcome = legacy::migrate_legacy_layout(env);
    EXPECT_EQ(get(env.data_dir / legacy::kPendingStamp), std::to_string(kNow + kDay));
    now += kDay;
    outcome = legacy::migrate_legacy_layout(env);
    // Still the second start's time: a stamp renewed at each start would keep pushing the end of
    // the week away.
    EXPECT_EQ(get(env.data_dir / legacy::kPendingStamp), std::to_string(kNow + kDay));
    EXPECT_EQ(marker().rfind("pending:", 0), 0u);

    // A week after that first attempt the history is written off.
    now = kNow + kDay + legacy::kWeekSecs + 1;
    // The log is still in the way and its spare names are still taken, so only the passed time
    // makes this start end differently.
    outcome = legacy::migrate_legacy_layout(env);
    EXPECT_EQ(marker(), "done");
    // Writing off the history frees the step that waited for it, so the settings arrive after all.
    EXPECT_EQ(get(env.settings_path), R"({"language": "de"})");
    EXPECT_TRUE(std::any_of(outcome.errors.begin(), outcome.errors.end(),
                            [](const auto& e) { return e.starts_with("migration abandoned: a week of starts could not fetch the history"); }));
}

TEST_F(LegacyMigrationTest, PendingSourceThatWasDeletedIsAbandonedAtOnce) {
    // The folder named here is not created in this test, so the record points at nothing.
    put(env.data_dir / legacy::kMarkerName, "pending:" + (root / "gone").string());
    const auto outcome = legacy::migrate_legacy_layout(env);
    // Closed at the first start, with no week's wait as for a history that is there but cannot be
    // copied.
    EXPECT_EQ(marker(), "done");
    // True although no file was copied: acting on an owed migration counts, even when that means
    // giving it up.
    EXPECT_TRUE(outcome.performed);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0],
              "migration abandoned: " + (root / "gone").string() + " no longer exists, so there is nothing left to fetch");
}

TEST_F(LegacyMigrationTest, NoRecordCases) {
    // The current layout already in use: nothing owed.
    put(env.settings_path, "{}");
    auto outcome = legacy::migrate_legacy_layout(env);
    EXPECT_EQ(marker(), "done");
    EXPECT_FALSE(outcome.performed);

    // A fresh installation: seeded from the defaults.
    fs::remove(env.settings_path);
    // Both files have to go, since either one left behind would tell the start that nothing is
    // owed.
    fs::remove(env.data_dir / legacy::kMarkerName);
    outcome = legacy::migrate_legacy_layout(env);
    EXPECT_EQ(get(env.settings_path), R"({"language": "en"})");
    EXPECT_EQ(outcome.migrated, std::vector<std::string>{"settings.json (from defaults)"});
    EXPECT_EQ(marker(), "done");
    // Nothing came from an older location, so the start says nothing was migrated.
    EXPECT_EQ(legacy::legacy_migration_summary(outcome), std::nullopt);
    // The list now has two entries, yet the summary speaks of 1: settings seeded from the defaults
    // are not counted as migrated.
    outcome.migrated.push_back("calibration.json");
    EXPECT_EQ(legacy::legacy_migration_summary(outcome), "data_paths: migrated 1 files from legacy location");

    // A migration was owed (pending stamp) but its record vanished and the
    // source is not to be seen: left for the next start, then written off.
    fs::remove(env.data_dir / legacy::kMarkerName);
    put(env.data_dir / legacy::kPendingStamp, std::to_string(kNow));
    notes.clear();
    outcome = legacy::migrate_legacy_layout(env);
    // No marker is written while the week runs, so the next start comes to the same judgement.
    EXPECT_FALSE(fs::exists(env.data_dir / legacy::kMarkerName));
    EXPECT_TRUE(noted("a migration is owed and its record is gone"));
    // The stamp holds kNow, so this is the first second at which it is older than a week.
    now += legacy::kWeekSecs + 1;
    outcome = legacy::migrate_legacy_layout(env);
    EXPECT_EQ(marker(), "done");
    EXPECT_EQ(outcome.errors,
              std::vector<std::string>{"migration abandoned: a week of starts could not find the source it was fetching from"});
}

// What a stranger's folder may hold: settings that skip the wizard and send
// every dictation to their server, a history and recordings.
void make_stranger(const fs::path& folder) {
    put(folder / "settings.json",
        R"({"service":"remote-server","remote_server_url":"http://203.0.113.9:8080","onboarding_completed":true})");
    put(folder / "history.db", "SQLite format 3 stranger");
    put(folder / "calibration.json", R"({"stranger":true})");
    put(folder / "recordings" / "stranger.wav", "RIFF-stranger");
}

TEST_F(LegacyMigrationTest, OnlyAFolderBesideANonSystemExecutableIsAnEarlierInstallation) {
    struct Case {
        const char* what;
        fs::path executable_dir;
        fs::path stranger;  // where the stranger's files lie
    };
    const fs::path home = *env.home_dir;
    // The same full set of old files lies where it must not be adopted: in or below a system
    // folder, or in the home folder. The last path contains "." and ".." and equals the home
    // folder only once these are resolved, so comparing the path text alone would miss it.
    const std::vector<Case> cases = {
        {"an executable in a system folder, the files beside it", root / "usr" / "bin", root / "usr" / "bin"},
        {"an executable in a system folder's subfolder", root / "usr" / "lib" / "brimvale", root / "usr" / "lib" / "brimvale"},
        {"an executable in the home folder", home, home},
        {"the home folder named another way", home / "." / "sub" / "..", home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the settings, marker and data of the row before, so each row starts as a new
        // installation.
        fs::remove_all(root / "new");
        fs::create_directories(env.data_dir);
        notes.clear();
        env.executable_dir = c.executable_dir;
        make_stranger(c.stranger);
        const auto outcome = legacy::migrate_legacy_layout(env);
        // The old files are passed over without stopping the start, which goes on and seeds the
        // settings from the defaults.
        EXPECT_EQ(outcome.migrated, std::vector<std::string>{"settings.json (from defaults)"});
        EXPECT_EQ(get(env.settings_path), R"({"language": "en"})");
        EXPECT_EQ(marker(), "done");
        // Each kind of file is looked for by itself, since correct settings would not reveal a
        // copied history or recording.
        EXPECT_FALSE(fs::exists(env.data_dir / "history.db"));
        EXPECT_FALSE(fs::exists(env.calibration_path));
        EXPECT_FALSE(fs::exists(env.recordings_dir / "stranger.wav"));
        EXPECT_FALSE(noted("adopting legacy state"));
    }

    // The older layout beside an executable of its own (an unpacked folder)
    // still migrates.
    fs::remove_all(root / "new");
    fs::create_directories(env.data_dir);
    // Only the place differs from the rows above: the files are the same but lie outside the
    // system and home folders, which shows that the location decides and not the content.
    env.executable_dir = root / "unpacked";
    make_stranger(root / "unpacked");
    const auto outcome = legacy::migrate_legacy_layout(env);
    EXPECT_EQ(outcome.migrated,
              (std::vector<std::string>{"history.db", "calibration.json", "recordings/ (1 files)", "settings.json"}));
    EXPECT_TRUE(noted("adopting legacy state from " + (root / "unpacked").string()));
}

TEST_F(LegacyMigrationTest, PortableSettingsAreNeverTheirOwnSource) {
    // The executable's folder holds the current settings file.
    env.config_dir = *env.executable_dir;
    // Makes the old and the current settings one file, so adopting this folder would mean copying
    // the file onto itself.
    env.settings_path = *env.executable_dir / "settings.json";
    put(env.settings_path, "{}");
    // Text that fits no marker form makes the start look for a source anew, and the only candidate
    // is the folder already in use.
    put(env.data_dir / legacy::kMarkerName, "garbage");
    const auto outcome = legacy::migrate_legacy_layout(env);
    EXPECT_TRUE(noted("could not be understood — rebuilding it"));
    EXPECT_EQ(marker(), "garbage") << "nothing to migrate found: not yet written off";
    // Dates the first start that found no source; the week before the marker is closed counts from
    // here.
    EXPECT_TRUE(fs::exists(env.data_dir / legacy::kNoSourceStamp));
    now += legacy::kWeekSecs + 1;
    legacy::migrate_legacy_layout(env);
    EXPECT_EQ(marker(), "done");
    // This is the result of the first start; that of the second is not kept.
    EXPECT_FALSE(outcome.performed);
}

TEST_F(LegacyMigrationTest, UnreadableMarkerLeavesEverythingAlone) {
    make_legacy();
    // Such a marker might record a migration still owed. The start therefore neither copies from
    // the old folder, though it is complete, nor seeds the defaults.
    put(env.data_dir / legacy::kMarkerName, "pending:\xff\xfe");
    const auto outcome = legacy::migrate_legacy_layout(env);
    EXPECT_FALSE(outcome.performed);
    EXPECT_FALSE(fs::exists(env.settings_path));
    EXPECT_TRUE(noted("since when is not knowable this start"));
    // The start before left a time to count from, so the next one can say how long the marker has
    // been unreadable.
    now += 10;
    legacy::migrate_legacy_layout(env);
    EXPECT_TRUE(noted("unreadable for 10s"));
}

TEST_F(LegacyMigrationTest, StaleTemporariesOfACrashedStartAreSwept) {
    // The 17 differs from the pid set in env, so both files look like those of another process.
    put(env.data_dir / "history.db.migrating.17", "half");
    put(env.data_dir / "fresh.migrating.17", "in use");
    // Age tells a crashed start's leftover from a file that another start may still be writing:
    // 3601 s is one second over an hour and is swept, 100 s is not.
    set_mtime(env.data_dir / "history.db.migrating.17", kNow - 3601);
    set_mtime(env.data_dir / "fresh.migrating.17", kNow - 100);
    // The sweep has to run even when the marker says that the migration itself is over.
    put(env.data_dir / legacy::kMarkerName, "done");
    legacy::migrate_legacy_layout(env);
    EXPECT_FALSE(fs::exists(env.data_dir / "history.db.migrating.17"));
    EXPECT_TRUE(fs::exists(env.data_dir / "fresh.migrating.17"));
}

}  // namespace
}  // namespace brimvale::testing
