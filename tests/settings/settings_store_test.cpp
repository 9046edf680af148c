/*
 * Exercises the settings store from serialization to recovery. A write goes to a temporary file
 * beside its target, is flushed and then renamed over it; a reload brings the file into the cache;
 * the getters answer from an override, then the cache, then the caller's fallback. A damaged file
 * is copied aside and replaced by the settings in force, or by the bundled defaults when none were
 * loaded. Two tests hold threads at chosen points to prove that reloads and writers take turns.
 * The last ones cover where bundled files are found and which file system serves the writes.
 */
#include "settings_fixture.hpp"

#include "app/app_handle.hpp"
#include "credentials/credential_store.hpp"
#include "platform/durable_write.hpp"
#include "shell/shell.hpp"
#include "data/store_reset_notices.hpp"
#include "support/event_recorder.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace brimvale::testing {
namespace {

// The temporary files a settings write left beside settings.json.
std::vector<fs::path> leftover_temps(const fs::path& target) {
    // Searches the target's own folder and leaves it to is_durable_temp_for to recognise the
    // names, whose random part a test cannot predict. For a linked settings.json the caller
    // therefore has to ask about both the link and the real file.
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        if (platform::is_durable_temp_for(entry.path(), target)) out.push_back(entry.path());
    }
    return out;
}


using platform::sim::FsOp;

// The input is out of order at two levels. Empty containers stay on one line as {} and [], array
// elements keep their order, and the non-ASCII letter is written as itself, not as an escape.
TEST(SettingsSerialization, SortsKeysAtEveryLevelIndentsByTwoAndEndsWithoutNewline) {
    const Json value = Json::parse(R"({"b": 1, "a": {"d": [true, "é"], "c": {}}, "e": []})");
    const auto text = settings_json::serialize(value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "{\n"
              "  \"a\": {\n"
              "    \"c\": {},\n"
              "    \"d\": [\n"
              "      true,\n"
              "      \"é\"\n"
              "    ]\n"
              "  },\n"
              "  \"b\": 1,\n"
              "  \"e\": []\n"
              "}");
}

TEST(SettingsSerialization, KeyOrderIsByteOrderNotLocaleOrder) {
    // Upper case before lower case, and non-ASCII (bytes >= 0x80) last.
    const Json value = {{"é", 1}, {"b", 2}, {"B", 3}, {"_", 4}};
    // By first byte the order is B (0x42), _ (0x5F), b (0x62) and é (0xC3). A locale-aware sort
    // would typically put b and B next to each other.
    EXPECT_EQ(settings_json::serialize(value).value(), "{\n  \"B\": 3,\n  \"_\": 4,\n  \"b\": 2,\n  \"é\": 1\n}");
}

TEST_F(SettingsTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    write_settings(R"({"old": true})");
    // The last argument of write_settings_atomic decides whether the write is stamped as the
    // program's own. The first write passes false and must leave this value alone, the second
    // passes true.
    const auto before = settings_cache::last_own_settings_write_ms();
    ASSERT_TRUE(settings_cache::write_settings_atomic(settings_file(), Json{{"new", 1}}, false));
    EXPECT_EQ(read_raw(settings_file()), "{\n  \"new\": 1\n}");
    EXPECT_EQ(leftover_temps(settings_file()), std::vector<fs::path>{});
    EXPECT_EQ(settings_cache::last_own_settings_write_ms(), before) << "an unstamped write must not be marked";

    ASSERT_TRUE(settings_cache::write_settings_atomic(settings_file(), Json{{"new", 2}}, true));
    EXPECT_GT(settings_cache::last_own_settings_write_ms(), 0u);
}

// settings.json kept as a link into a dotfiles folder, directly or through a
// second link: the write replaces the file at the end of the chain, beside
// itself, and every link stays.
TEST_F(SettingsTest, AtomicWriteThroughALinkReplacesItsTargetAndKeepsTheLink) {
    const fs::path dotfiles = data_root() / "dotfiles";
    fs::create_directories(dotfiles);
    const fs::path real = dotfiles / "brimvale-settings.json";
    const fs::path hop = dotfiles / "current.json";
    for (const bool two_links : {false, true}) {
        SCOPED_TRACE(two_links ? "two links" : "one link");
        write_raw(real, R"({"old": true})");
        // Removing a link takes away the link and not its target, and removing a name that does
        // not exist is no error. Both names must be free, because create_symlink fails on an
        // existing one and the second pass would find the first pass's link.
        fs::remove(settings_file());
        fs::remove(hop);
        if (two_links) {
            // This link holds a bare file name, which resolves from the folder the link is in,
            // while the settings link below holds a whole path. The chain thus checks that a
            // relative step is followed from the right folder.
            fs::create_symlink(real.filename(), hop);
            fs::create_symlink(hop, settings_file());
        } else {
            fs::create_symlink(real, settings_file());
        }
        ASSERT_TRUE(settings_cache::write_settings_atomic(settings_file(), Json{{"new", 1}}, true));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings_file())));
        // With one link this name does not exist. symlink_status reports that as "not found"
        // without throwing, so the comparison expects false on that pass.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(hop)), two_links);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
        EXPECT_EQ(read_raw(real), "{\n  \"new\": 1\n}");
        EXPECT_EQ(leftover_temps(settings_file()), std::vector<fs::path>{});
        // The real file's folder is where the temporary belongs, since a rename replaces a file in
        // one step within a single file system. The settings folder is checked above in case the
        // temporary was put beside the link.
        EXPECT_EQ(leftover_temps(real), std::vector<fs::path>{});
    }
    // An export is written where it was asked, never through a link.
    const fs::path exported = data_root() / "export.json";
    fs::create_symlink(real, exported);
    ASSERT_TRUE(settings_cache::write_settings_atomic(exported, Json{{"export", 1}}, false));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(exported)));
    // Still the text from the second pass of the loop: the export replaced the link by a file of
    // its own and did not reach the linked one.
    EXPECT_EQ(read_raw(real), "{\n  \"new\": 1\n}");
}

TEST_F(SettingsTest, AtomicWriteFailuresKeepThePreviousFileAndLeaveNoTemporaryFile) {
    const fs::path target = settings_file();
    // The temporary file has a random name beside the target; the texts name it.
    const std::string temp_pattern = "(" + target.parent_path().string() + "/\\.settings\\.json\\.[0-9a-f]{16}\\.tmp)";
    // One row per step of the atomic write, in the order the steps run. The pattern holds the text
    // up to the system's own message, which is appended when comparing.
    struct Case {
        const char* what;
        FsOp op;
        std::errc error;
        std::string expected_pattern;
    };
    // A failed close is reported with the same words as a failed write, because buffered data may
    // be refused as late as that. The rename text does not name the temporary file, unlike the
    // four others.
    const std::vector<Case> cases = {
        {"create", FsOp::OpenWrite, std::errc::read_only_file_system,
         "Settings error: Failed to create temp settings " + temp_pattern + ": "},
        {"write", FsOp::Write, std::errc::no_space_on_device,
         "Settings error: Failed to write temp settings " + temp_pattern + ": "},
        {"flush", FsOp::Sync, std::errc::io_error, "Settings error: Failed to fsync temp settings " + temp_pattern + ": "},
        {"close", FsOp::Close, std::errc::io_error, "Settings error: Failed to write temp settings " + temp_pattern + ": "},
        {"rename", FsOp::Rename, std::errc::permission_denied, "Settings error: Failed to rename settings file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_settings(R"({"kept": true})");
        // Drops what an earlier row armed, so that a row fails at its own step and at no other.
        disk->clear_failures();
        // The failure is armed for the target, as the temporary file's random name is not known
        // beforehand. The count of 1 limits it to one operation.
        disk->fail(c.op, target, std::make_error_code(c.error), 1);

        auto written = settings_cache::write_settings_atomic(target, Json{{"kept", false}}, true);
        ASSERT_FALSE(written.has_value());
        // MatchesRegex must match the whole text, so anything added before or after the expected
        // message fails the row.
        EXPECT_THAT(written.error().display(),
                    ::testing::MatchesRegex(c.expected_pattern + std::make_error_code(c.error).message()));
        // The disk's trouble, whichever step it stopped.
        EXPECT_EQ(written.error().code(), ErrorCode::Storage);
        EXPECT_EQ(read_raw(target), R"({"kept": true})");
        EXPECT_EQ(leftover_temps(target), std::vector<fs::path>{});
    }
}

TEST_F(SettingsTest, DeviceThatCannotFlushStillWritesAndLeavesANote) {
    // The counterpart of the flush row above: there an I/O error stops the write, here "invalid
    // argument", which fsync gives for a file that does not support flushing, lets it finish. The
    // data is in place, and the note records that it was not flushed.
    disk->fail(FsOp::Sync, {}, std::make_error_code(std::errc::invalid_argument), 1);
    ASSERT_TRUE(settings_cache::write_settings_atomic(settings_file(), Json{{"a", 1}}, true));
    EXPECT_EQ(read_settings(), (Json{{"a", 1}}));
    const auto notes = startup_notes::queued_startup_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "temp settings was written but cannot be flushed here (" +
                            std::make_error_code(std::errc::invalid_argument).message() + ")");
}

TEST_F(SettingsTest, TypedGettersTreatAMismatchedTypeLikeAMissingKey) {
    write_settings(R"({"frac": 40.5, "neg": -3, "text": "40", "int": 40, "three": 3, "flag": "true",
                       "yes": true, "name": 7, "list": [1]})");
    // Needed because the typed getters read the cache and not the file.
    settings_cache::reload_settings_cache();

    // Nothing is converted to fit: 40.5 is not cut to 40, -3 does not wrap round to a huge
    // unsigned number, and the text "40" is not parsed. All three give the fallback 50.
    EXPECT_EQ(settings_cache::get_u64("frac", 50), 50u);
    EXPECT_EQ(settings_cache::get_u64("neg", 50), 50u);
    EXPECT_EQ(settings_cache::get_u64("text", 50), 50u);
    EXPECT_EQ(settings_cache::get_u64("int", 50), 40u);
    EXPECT_EQ(settings_cache::get_u64("absent", 50), 50u);
    // The floating-point getter is wider than the unsigned one, taking any JSON number: the
    // integer 3 becomes 3.0 and -3 becomes -3.0, while text still gives the fallback.
    EXPECT_DOUBLE_EQ(settings_cache::get_f64("three", 0.5), 3.0);
    EXPECT_DOUBLE_EQ(settings_cache::get_f64("neg", 0.5), -3.0);
    EXPECT_DOUBLE_EQ(settings_cache::get_f64("text", 0.5), 0.5);
    EXPECT_TRUE(settings_cache::get_bool("yes", false));
    EXPECT_FALSE(settings_cache::get_bool("flag", false));
    EXPECT_EQ(settings_cache::get_str("name", "fallback"), "fallback");
    EXPECT_EQ(settings_cache::get_or_null("list"), Json::array({1}));
    // get_or_null gives null for an absent key, so a caller that must tell absence from a stored
    // null has to use get, whose result is optional.
    EXPECT_TRUE(settings_cache::get_or_null("absent").is_null());
}

TEST_F(SettingsTest, GettersAnswerDefaultsBeforeTheFirstLoad) {
    write_settings(R"({"insert_chunk_size": 40})");
    // The file says 40 and the answer is 50, which shows that a getter does not load the file on
    // demand. Callers have to reload once before they rely on stored values.
    EXPECT_EQ(settings_cache::get_u64("insert_chunk_size", 50), 50u);
    EXPECT_FALSE(settings_cache::get("insert_chunk_size").has_value());
}

// apply_setting_overrides returns what it replaced in a form that can be passed straight back to
// it. A null in that list means there was no override, and applying null removes the one in place,
// which is how a key can vanish again.
TEST_F(SettingsTest, OverridesShadowTheCacheAndRestoreExactly) {
    write_settings(R"({"language": "ru", "service": "whisper-cpp"})");
    settings_cache::reload_settings_cache();

    // A key the file lacks appears while overridden and disappears again.
    auto previous = settings_cache::apply_setting_overrides({{"only_in_memory", 5}});
    EXPECT_EQ(settings_cache::get("only_in_memory"), Json(5));
    settings_cache::apply_setting_overrides(previous);
    EXPECT_FALSE(settings_cache::get("only_in_memory").has_value());

    // A profile over a bench override: restoring puts the bench value back.
    settings_cache::set_setting_override("language", "en");
    previous = settings_cache::apply_setting_overrides({{"language", "de"}, {"service", "openai"}});
    ASSERT_EQ(previous.size(), 2u);
    EXPECT_EQ(previous[0], (std::pair<std::string, Json>{"language", "en"}));
    // Null and not "whisper-cpp": what is recorded is the earlier override, not the value the
    // cache would have served. Handing back the cached value would pin it and hide later changes
    // of the file.
    EXPECT_EQ(previous[1], (std::pair<std::string, Json>{"service", nullptr}));
    EXPECT_EQ(settings_cache::get_str("language", ""), "de");
    EXPECT_EQ(settings_cache::get_str("service", ""), "openai");
    settings_cache::apply_setting_overrides(previous);
    EXPECT_EQ(settings_cache::get_str("language", ""), "en");
    EXPECT_EQ(settings_cache::get_str("service", ""), "whisper-cpp");

    // A key listed twice records, for its second entry, what the first set.
    previous = settings_cache::apply_setting_overrides({{"model_size", "a"}, {"model_size", "b"}});
    // Entries are applied one after another. The first finds no override and records null; the
    // second finds the "a" just set and records that.
    EXPECT_TRUE(previous[0].second.is_null());
    EXPECT_EQ(previous[1].second, Json("a"));

    // At this point "en" is still set for language and "b" for model_size. Clearing removes both,
    // so language falls back to the file's "ru" and model_size, which the file lacks, has no
    // value.
    settings_cache::clear_bench_overrides();
    EXPECT_EQ(settings_cache::get_str("language", ""), "ru");
    EXPECT_FALSE(settings_cache::get("model_size").has_value());
}

// Judges by name alone, so a folder or link set aside would count too. The order of directory
// entries is unspecified, which is why the tests index the result only after checking that it
// holds a single backup.
std::vector<fs::path> corrupt_backups() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_root())) {
        const auto name = e.path().filename().string();
        if (name.starts_with("settings.corrupt.") && name.ends_with(".bak")) out.push_back(e.path());
    }
    return out;
}

TEST_F(SettingsTest, CorruptFileOnFirstLoadIsBackedUpAndRecreatedFromDefaults) {
    LogCapture log;
    write_settings("{");
    settings_cache::reload_settings_cache();

    const auto backups = corrupt_backups();
    ASSERT_EQ(backups.size(), 1u);
    const std::string name = backups[0].filename().string();
    // "settings.corrupt." has 17 characters and ".bak" has 4. For settings.corrupt.1700000000.bak,
    // 31 characters long, this takes 31 - 17 - 4 = 10 characters from position 17, giving
    // 1700000000.
    const std::string seconds = name.substr(17, name.size() - 17 - 4);
    EXPECT_FALSE(seconds.empty());
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(read_raw(backups[0]), "{");
    EXPECT_EQ(read_settings(), bundled_defaults());
    EXPECT_EQ(settings_cache::get_str("insert_method", ""), "clipboard");
    EXPECT_EQ(log.containing("settings.json recreated from defaults after corruption (backup: ").size(), 1u);

    // The same corruption while running: the damaged file is kept aside too,
    // and the settings in force are written back (they do not come from the
    // defaults again).
    ASSERT_TRUE(keyring::write_setting_with_secrets("insert_method", "keyboard"));
    write_settings("{");
    settings_cache::reload_settings_cache();
    // Both damages happen within one short test, so the second backup needs a name of its own and
    // must not replace the first.
    EXPECT_EQ(corrupt_backups().size(), 2u);
    // "keyboard" differs from the bundled "clipboard", which is what shows where the restored
    // settings came from.
    EXPECT_EQ(read_settings()["insert_method"], "keyboard");
    EXPECT_EQ(settings_cache::get_str("insert_method", ""), "keyboard");
    EXPECT_EQ(log.containing("Settings cache: failed to parse ").size(), 2u);
}

// A file that is not a JSON object, or not UTF-8, holds no settings either:
// on the first load it is kept aside like unparsable JSON, the defaults take
// its place, and the interface is told once (when start-up announces).
TEST_F(SettingsTest, NonObjectOrNonUtf8FileOnFirstLoadIsBackedUpRecreatedAndAnnounced) {
    // The first three are valid JSON of the wrong kind, so parsing alone would let them through.
    // The last has the right shape but holds the byte 0xFF, which does not occur in UTF-8.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an array", "[1,2,3]"},
        {"null", "null"},
        {"a number", "42"},
        {"an invalid UTF-8 byte", "{\"language\": \"\xff\"}"},
    };
    auto shell = shell::make_sim_shell();
    app::install_shell(shell.get());
    // A guard and not plain calls at the end, because a failing ASSERT leaves the test early.
    // Declared after the shell, it is destroyed before it, so the app lets go of the shell while
    // that still exists.
    struct Detach {
        ~Detach() {
            app::install_shell(nullptr);
            store_reset_notices::reset_store_reset_notices_for_testing();
        }
    } detach;
    test::EventRecorder events;
    events.attach(*shell);
    for (const auto& [what, content] : cases) {
        SCOPED_TRACE(what);
        clear_data_root();
        settings_cache::reset_for_testing();
        // The notices outlive a row. Without this, the earlier row's reset would still be listed
        // for the run, and its announcement would make this row's notice go out at once and not be
        // held.
        store_reset_notices::reset_store_reset_notices_for_testing();
        events.clear();

        write_settings(content);
        settings_cache::reload_settings_cache();
        const auto backups = corrupt_backups();
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(read_raw(backups[0]), content);
        EXPECT_EQ(read_settings(), bundled_defaults());
        EXPECT_EQ(settings_cache::get_str("insert_method", ""), "clipboard");
        EXPECT_TRUE(events.named(store_reset_notices::kSettingsResetEvent).empty()) << "held until start-up announces";
        // A page that loads after the notice went out learns the reset by asking.
        const Json of_run = Json::array({{{"event", "bv:settings_reset"}, {"backup", backups[0].string()}}});
        EXPECT_EQ(store_reset_notices::store_resets_of_run(), of_run);

        store_reset_notices::announce_pending_store_resets();
        // The second call must send nothing, as the first already delivered what was pending; the
        // count of one below covers both calls.
        store_reset_notices::announce_pending_store_resets();
        const auto told = events.named(store_reset_notices::kSettingsResetEvent);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].payload.value("backup", ""), backups[0].string());
        EXPECT_EQ(store_reset_notices::store_resets_of_run(), of_run) << "told, and still answered";
    }
}

// A write that finds the file damaged while the program runs sets it aside,
// writes back the settings in force and stores its own change on them.
// Before, every write failed until a restart, which then reset everything.
TEST_F(SettingsTest, WritesIntoAFileDamagedWhileRunningKeepTheLastGoodSettings) {
    write_settings(R"({"language": "en", "theme": "light"})");
    // This load is what makes "en" and "light" the settings in force. Without it the damaged file
    // would be replaced by the bundled defaults, and the theme checked below would be lost.
    settings_cache::reload_settings_cache();
    write_settings("[1,2,3]");
    auto written = keyring::write_setting_with_secrets("language", "de");
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(read_settings(), (Json{{"language", "de"}, {"theme", "light"}}));
    const auto backups = corrupt_backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_raw(backups[0]), "[1,2,3]");
}

TEST_F(SettingsTest, SettingsFilesAreWrittenForTheUserOnly) {
    // The plain stream creates this file with the permissions the process's umask leaves. The
    // write must not take those over but end with read and write for the owner alone.
    write_settings("{}");
    ASSERT_TRUE(settings_cache::write_settings_atomic(settings_file(), Json{{"a", 1}}, true));
    EXPECT_EQ(fs::status(settings_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsTest, CorruptFileWhoseBackupFailsIsLeftUntouched) {
    LogCapture log;
    write_settings("{");
    // The copy has to succeed before the damaged file may be replaced, since that file is the sole
    // record of what the user had. With the copy refused, the file stays and nothing is loaded,
    // not even the defaults in memory.
    disk->fail(FsOp::Copy, {}, std::make_error_code(std::errc::no_space_on_device));
    settings_cache::reload_settings_cache();
    EXPECT_EQ(read_raw(settings_file()), "{");
    EXPECT_TRUE(corrupt_backups().empty());
    EXPECT_FALSE(settings_cache::get("insert_method").has_value());
    const auto lines = log.containing("and the backup copy failed (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
}

TEST_F(SettingsTest, CorruptFileIsNotReplacedWhenTheDefaultsCannotBeRead) {
    LogCapture log;
    write_settings("{");
    // Limited to the path of the bundled defaults, so settings.json itself is still read and found
    // damaged.
    disk->fail(FsOp::Read, resolve_resource_path("settings.default.json"), std::make_error_code(std::errc::io_error));
    settings_cache::reload_settings_cache();
    EXPECT_EQ(read_raw(settings_file()), "{");
    // The backup is made before the defaults are read, and as a copy, so it exists even though the
    // damaged original stays where it was for want of a replacement.
    EXPECT_EQ(corrupt_backups().size(), 1u);
    EXPECT_EQ(log.containing("Cannot read bundled defaults (").size(), 1u);
}

TEST_F(SettingsTest, MissingFileIsRecreatedByTheReaderButNotByTheReload) {
    LogCapture log;
    // A reload alone logs the missing file and leaves the disk as it is; re-creating it is the
    // work of the reader called further down.
    settings_cache::reload_settings_cache();
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(log.containing("Settings cache: failed to read ").size(), 1u);

    auto text = settings_cache::read_settings_json_locked();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(Json::parse(*text), bundled_defaults());
    EXPECT_EQ(read_settings(), bundled_defaults());
    EXPECT_EQ(settings_cache::get_str("service", ""), "whisper-cpp") << "the cache is reloaded after re-creation";
    EXPECT_EQ(log.containing("settings.json was missing at ").size(), 1u);
}

TEST_F(SettingsTest, AFileRemovedWhileRunningGetsBackTheSettingsInForceNotTheDefaults) {
    write_settings(R"({"service": "remote-server", "theme": "light"})");
    settings_cache::reload_settings_cache();
    // Makes the value being served differ from the loaded one. What is written back must be the
    // loaded "light", or a temporary override would become a stored setting.
    settings_cache::apply_setting_overrides({{"theme", "dark"}});  // a profile's: not the file's
    fs::remove(settings_file());

    LogCapture log;
    // Both readers must recover alike. The pass with true uses the locked variant, and the log
    // count of two below stands for one recovery in each pass.
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        auto text = locked ? settings_cache::read_settings_json_locked() : settings_cache::read_settings_json();
        ASSERT_TRUE(text.has_value()) << text.error().display();
        const Json held = Json{{"service", "remote-server"}, {"theme", "light"}};
        EXPECT_EQ(Json::parse(*text), held);
        EXPECT_EQ(read_settings(), held);
        EXPECT_EQ(settings_cache::get_str("service", ""), "remote-server");
        // Puts the next pass in the same position: the file is gone while the cache still holds
        // the settings it is restored from.
        fs::remove(settings_file());
    }
    EXPECT_EQ(log.count(log::Level::Warn, "settings.json was removed while running — wrote back the settings in "
                                          "force to " + settings_file().string()),
              2u);
    EXPECT_TRUE(log.containing("settings.json was missing at ").empty());
}

TEST_F(SettingsTest, MissingFileWithUnreadableDefaultsBecomesAnEmptyObject) {
    // Nothing has been loaded and the defaults cannot be read, so neither source of a replacement
    // is left. The reader then answers an empty object and not an error.
    disk->fail(FsOp::Read, resolve_resource_path("settings.default.json"), std::make_error_code(std::errc::io_error));
    auto text = settings_cache::read_settings_json();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "{}");
}

// Bytes that are not UTF-8 hold no settings: the reader keeps them aside and
// answers the defaults; when they cannot be kept aside, the read fails.
TEST_F(SettingsTest, ReadingSetsAsideBytesThatAreNotUtf8) {
    write_settings("{\"a\": \"\xff\"}");
    auto text = settings_cache::read_settings_json();
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(Json::parse(*text), bundled_defaults());
    ASSERT_EQ(corrupt_backups().size(), 1u);
    EXPECT_EQ(read_raw(corrupt_backups()[0]), "{\"a\": \"\xff\"}");

    // The first half left a valid file and loaded settings behind. Both have to go, so that the
    // second half differs from it in the failing copy alone.
    clear_data_root();
    settings_cache::reset_for_testing();
    write_settings("{\"a\": \"\xff\"}");
    disk->fail(FsOp::Copy, {}, std::make_error_code(std::errc::no_space_on_device));
    text = settings_cache::read_settings_json();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), "Settings error: Failed to read settings.json at " + settings_file().string() +
                                          ": stream did not contain valid UTF-8");
}

TEST_F(SettingsTest, DiskReadersBypassCacheAndOverrides) {
    write_settings(R"({"language": "en"})");
    // With this override a getter would answer "de", so the "en" below can come from the file
    // alone.
    settings_cache::apply_setting_overrides({{"language", "de"}});
    EXPECT_EQ(settings_cache::read_setting_from_disk("language"), Json("en"));
    EXPECT_FALSE(settings_cache::read_setting_from_disk("absent").has_value());
    // Valid JSON but not an object, so there is no settings object to hand out and the result is
    // empty.
    write_settings("[]");
    EXPECT_FALSE(settings_cache::read_settings_object_from_disk().has_value());
}

// Two reloads at once (the watcher and a writer) must never leave the older
// read of the file in the cache.
TEST_F(SettingsTest, ConcurrentReloadsNeverSwapInAnOlderRead) {
    write_settings(R"({"v": 1})");
    settings_cache::reload_settings_cache();

    std::mutex m;
    std::condition_variable cv;
    bool first_has_read = false;
    bool release_first = false;
    // A default-constructed id stands for no thread. It marks that no reader has been caught yet
    // and, once set, lets later readers pass the hook unhindered.
    std::thread::id held;
    // Runs after a file was read and before the reader goes on, so the caught thread keeps the old
    // text {"v": 1} in hand while the file changes. The path check lets reads of other files
    // through.
    disk->set_after_read([&](const fs::path& p) {
        if (p != settings_file()) return;
        std::unique_lock lock(m);
        if (held != std::thread::id{}) return;  // only the first reader is held
        held = std::this_thread::get_id();
        first_has_read = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release_first; });
    });

    std::thread stale([] { settings_cache::reload_settings_cache(); });
    {
        std::unique_lock lock(m);
        // Waits until the old text has really been read. Writing earlier could let the first
        // thread see the new file, and the test would prove nothing.
        cv.wait(lock, [&] { return first_has_read; });
    }
    write_settings(R"({"v": 2})");
    std::atomic<bool> fresh_done{false};
    // When reloads take turns, this thread waits for the held one and the loop below runs its full
    // 20 times 10 ms. When they do not, it finishes early with 2 and the released thread then puts
    // 1 back, which the final check catches.
    std::thread fresh([&] {
        settings_cache::reload_settings_cache();
        fresh_done = true;
    });
    // Give an unserialised second reload the chance to finish first.
    for (int i = 0; i < 20 && !fresh_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // The flag is changed under the mutex, so the held thread cannot miss it between testing
        // its condition and going to sleep.
        std::lock_guard lock(m);
        release_first = true;
    }
    cv.notify_all();
    stale.join();
    fresh.join();
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope; the fixture's TearDown would come too late.
    disk->set_after_read(nullptr);
    EXPECT_EQ(settings_cache::get_u64("v", 0), 2u);
}

// A read-modify-write under the settings file hold is never interleaved with
// another writer's: the writer waits, then reads what the holder wrote.
TEST_F(SettingsTest, WritersWaitForTheSettingsFileHold) {
    write_settings(R"({"a": 0})");
    std::atomic<bool> writer_done{false};
    std::thread writer;
    {
        // Lives in a block of its own, because it must be released before the join below: the
        // writer waits for the hold, and joining while still holding would never return. The
        // thread that holds it can itself read and write in the meantime.
        settings_cache::SettingsFileHold hold;
        auto current = settings_cache::read_settings_object();
        ASSERT_TRUE(current);
        writer = std::thread([&] {
            EXPECT_TRUE(keyring::write_setting_with_secrets("a", 1));
            writer_done = true;
        });
        // Give a writer that does not wait the chance to write in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(writer_done);
        (*current)["b"] = 2;
        // Writes {"a": 0, "b": 2}, built on the object read before the writer was started.
        ASSERT_TRUE(settings_cache::write_own_settings_object(*current));
    }
    writer.join();
    // Both changes must survive. Had the writer read the file before the holder wrote, its own
    // write would have put back an object without "b".
    EXPECT_EQ(Json::parse(read_raw(settings_file())), (Json{{"a", 1}, {"b", 2}}));
}

// Shows the order of the search by adding files step by step: directly beside the executable, then
// its resources folder, then the working folder. A name found nowhere comes back as it was given,
// so the caller meets the failure when opening it.
TEST(ResourcePath, PrefersTheFileBesideTheExecutable) {
    const fs::path exe_dir = make_temp_dir("exe");
    const fs::path cwd = make_temp_dir("cwd");
    auto& disk = platform::file_system();
    fs::create_directories(exe_dir / "resources");
    // The unnamed stream is destroyed at the end of the statement, which closes the file before
    // the lookup runs.
    std::ofstream(exe_dir / "resources" / "settings.default.json") << "{}";
    std::ofstream(cwd / "settings.default.json") << "{}";
    EXPECT_EQ(resolve_resource_path("settings.default.json", exe_dir, cwd, disk),
              exe_dir / "resources" / "settings.default.json");
    std::ofstream(exe_dir / "settings.default.json") << "{}";
    EXPECT_EQ(resolve_resource_path("settings.default.json", exe_dir, cwd, disk), exe_dir / "settings.default.json");
    EXPECT_EQ(resolve_resource_path("nothing.json", exe_dir, cwd, disk), fs::path("nothing.json"));
    // Without a known executable folder the search goes on with the working folder, although
    // better matches exist beside the executable.
    EXPECT_EQ(resolve_resource_path("settings.default.json", std::nullopt, cwd, disk), cwd / "settings.default.json");
}

TEST(ResourcePath, InstalledProgramFindsItsResourcesBesideItsBinFolder) {
    const fs::path prefix = make_temp_dir("prefix") / "usr";
    const fs::path cwd = make_temp_dir("cwd");
    auto& disk = platform::file_system();
    // Left empty on purpose: nothing lies beside the executable, so the lookup has to go from bin
    // to the neighbouring share/brimvale folder.
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "brimvale" / "data");
    std::ofstream(prefix / "share" / "brimvale" / "settings.default.json") << "{}";
    std::ofstream(prefix / "share" / "brimvale" / "data" / "phrases.txt") << "";
    // A working folder holding a copy (a source tree) does not win over the installation.
    std::ofstream(cwd / "settings.default.json") << "{}";
    EXPECT_EQ(resolve_resource_path("settings.default.json", prefix / "bin", cwd, disk),
              prefix / "share" / "brimvale" / "settings.default.json");
    // A name with a folder in it keeps that folder below share/brimvale, so data/phrases.txt is
    // not searched for by its file name alone.
    EXPECT_EQ(resolve_resource_path("data/phrases.txt", prefix / "bin", cwd, disk),
              prefix / "share" / "brimvale" / "data" / "phrases.txt");
}

}  // namespace
}  // namespace brimvale::testing

namespace brimvale::testing {
namespace {

// Process entry installs the platform once; its file system serves every
// settings write unless a test installs one in front of it.
TEST_F(SettingsTest, WritesGoThroughThePlatformsFileSystem) {
    // Takes away the file system the fixture put in front, as the platform's own would otherwise
    // not be reached.
    platform::install_file_system(nullptr);
    auto failing = std::make_shared<platform::sim::SimFileSystem>();
    failing->fail(FsOp::OpenWrite, {}, std::make_error_code(std::errc::read_only_file_system));
    platform::sim::SimOptions options;
    options.realtime_audio = false;
    options.watch_real_files = false;
    auto simulated = platform::sim::make_sim_platform(nullptr, options);
    simulated->file_system = failing;
    platform::install_platform(simulated);

    EXPECT_FALSE(settings_cache::write_settings_atomic(settings_file(), Json::object(), true).has_value());
    // Exactly one reported failure shows that the write arrived at this file system and was not
    // tried a second time.
    EXPECT_EQ(failing->failures_reported(), 1);
    // The installed platform outlasts the test and the fixture does not restore it, so the tests
    // that follow would otherwise run on one whose writes fail.
    platform::install_platform(platform::make_linux_platform());
}

}  // namespace
}  // namespace brimvale::testing
