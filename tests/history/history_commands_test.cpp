/*
 * Runs the history commands against a real SQLite history and compares their JSON answers and
 * error texts exactly. Rows go in through the fixture or raw SQL, a command is called with Json
 * parameters, and then the answer, the tables, the full-text index or the recordings folder is
 * examined. The commands reach the database through a shared slot, so taking the database out of
 * it makes them fail with one common error. Texts, counts and paths are compared literally, so a
 * changed wording or key shows up here.
 */
#include "engine/history/history_commands.hpp"
#include "engine/history/history_entry.hpp"
#include "engine/history/history_stats.hpp"
#include "history_entries_fixture.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace brimvale::engine::history::testing {
namespace {

class HistoryCommandsTest : public HistoryEntriesTest {
protected:
    // Fetches a page that has to succeed. A failed answer is recorded as a test failure with its
    // error text and a null Json is returned, so an answer without a value is not dereferenced.
    Json page(const Json& params) {
        auto answer = get_history(history_db(), params);
        EXPECT_TRUE(answer) << error_text(answer);
        return answer ? *answer : Json();
    }
    LogCapture logs;
};

TEST_F(HistoryCommandsTest, PagingStopsWithoutALookAheadRow) {
    const auto ids = add_texts({"a", "b", "c"});

    // A page as long as its limit reports more to come: has_more follows from the page being full,
    // not from reading a fourth row. With three rows and limit 3, the caller learns of the end
    // only from the next, empty page.
    const Json first = page({{"limit", 3}});
    EXPECT_EQ(ids_of(first["entries"]), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
    EXPECT_EQ(first["has_more"], true);
    // The cursor is the id of the last entry handed out, here the oldest; the page that follows
    // excludes that entry.
    EXPECT_EQ(first["next_cursor"], ids[0]);
    EXPECT_EQ(first["total"], 3);

    const Json after = page({{"limit", 3}, {"cursor", first["next_cursor"]}});
    EXPECT_EQ(after["entries"], Json::array());
    EXPECT_EQ(after["has_more"], false);
    EXPECT_EQ(after["next_cursor"], nullptr);

    // Zero entries meet a limit of zero, so this page also counts as full, yet there is no last
    // entry to take a cursor from.
    const Json none = page({{"limit", 0}});
    EXPECT_EQ(none["entries"], Json::array());
    EXPECT_EQ(none["has_more"], true);
    EXPECT_EQ(none["next_cursor"], nullptr);

    // A whole float is a number like any other.
    const Json newest = page({{"cursor", 12.0}});
    // No entry has the id 12: the cursor is an upper bound, not a row that must exist. Without a
    // limit the default applies, and three rows do not fill it, so has_more is false.
    EXPECT_EQ(ids_of(newest["entries"]), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
    EXPECT_EQ(newest["has_more"], false);
    // A negative, fractional or oversized count or cursor is refused, never
    // taken as the default.
    const struct {
        // 4294967296 is one above the largest 32-bit unsigned number, the highest limit accepted.
        // 1e300 has no fraction but fits no 64-bit integer, so as a cursor it gets the same text
        // as 1.5, while -1 is an integer and is refused for its sign.
        Json params;
        const char* refused;
    } bad[] = {
        {{{"limit", -5}}, "invalid argument 'limit' of command '': expected a non-negative integer"},
        {{{"limit", 2.5}}, "invalid argument 'limit' of command '': expected a non-negative integer"},
        {{{"limit", 4294967296ULL}}, "invalid argument 'limit' of command '': expected a non-negative integer of at most "
                                     "4294967295"},
        {{{"cursor", -1}}, "invalid argument 'cursor' of command '': expected a non-negative integer"},
        {{{"cursor", 1.5}}, "invalid argument 'cursor' of command '': expected an integer"},
        {{{"cursor", 1e300}}, "invalid argument 'cursor' of command '': expected an integer"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.params.dump());
        const auto answer = get_history(history_db(), c.params);
        // Ends the test if the command succeeded, since error() may be read only when the answer
        // holds no value.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), std::string("Command error: ") + c.refused);
    }
}

TEST_F(HistoryCommandsTest, StarredPageHasOnlyStarredEntriesAndNoTotal) {
    add({.text = "plain"});
    const auto starred = add({.text = "kept", .starred = true});
    add({.text = "plain again"});
    const Json answer = page({{"starred_only", true}});
    EXPECT_EQ(ids_of(answer["entries"]), std::vector<std::int64_t>{starred});
    EXPECT_EQ(answer["entries"][0]["is_starred"], true);
    // Null and not 1: the page makes no claim about how many starred entries there are, so a
    // caller must not read it as a count.
    EXPECT_EQ(answer["total"], nullptr);
}

TEST_F(HistoryCommandsTest, EntryJsonCarriesEveryColumnAndWhetherTheRecordingExists) {
    const auto wav = make_file(recordings_dir / "one.wav");
    add({.timestamp = "2026-01-15T10:30:00.123+03:00",
         .text = "hello",
         .language = "en",
         .duration_secs = 2.5,
         .model_id = "base",
         .service = "whisper-cpp",
         .audio_path = wav.string(),
         .segments = "[]",
         .raw_text = "hullo",
         .llm_mode = "improve",
         .llm_provider = "ollama",
         .llm_model = "m"});
    // The whole object is compared, so an added, renamed or missing key fails here. audio_exists
    // is no column of the row: it depends on the file, which is why the recording is made first.
    const Json entry = page({})["entries"][0];
    EXPECT_EQ(entry, (Json{{"id", 1},
                           {"timestamp", "2026-01-15T10:30:00.123+03:00"},
                           {"text", "hello"},
                           {"language", "en"},
                           {"duration_secs", 2.5},
                           {"model_id", "base"},
                           {"service", "whisper-cpp"},
                           {"audio_path", wav.string()},
                           {"is_starred", false},
                           {"segments", "[]"},
                           {"raw_text", "hullo"},
                           {"llm_mode", "improve"},
                           {"llm_provider", "ollama"},
                           {"llm_model", "m"},
                           {"audio_exists", true}}));
}

TEST_F(HistoryCommandsTest, ColumnOfTheWrongTypeFailsTheWholePage) {
    add({.text = "fine"});
    // X'41' is a blob literal, and column affinity does not turn a blob into text, so the value
    // stays unreadable as a string. The sound row beside it is not returned on its own: one bad
    // column turns the whole page into an error.
    exec("INSERT INTO transcriptions (timestamp, text, model_id) VALUES ('2026-01-15T11:00:00.000+03:00', 'x', X'41')");
    const auto answer = get_history(history_db(), Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), AppErrorKind::Engine);
    EXPECT_EQ(answer.error().message().rfind("Failed to collect entries: Invalid column type BLOB", 0), 0u)
        << answer.error().message();
}

TEST_F(HistoryCommandsTest, ParameterAndLookupErrorsHaveTheirTexts) {
    const auto id = add({.text = "x"});
    // The commands run while the table below is built, in the order written; the loop only
    // compares texts. Each call fails, so none changes what a later one finds.
    struct Case {
        const char* name;
        AppResult<Json> answer;
        std::string expected;
    };
    // An id or text of the wrong type is reported as missing, so "1" and 1.5 read the same as no
    // id at all. For an unknown entry, delete and audio end with the query's no-rows text, while
    // star and edit stop after the id.
    const std::vector<Case> cases = {
        {"delete without id", delete_history_entry(history_db(), Json::object(), recordings_dir), "Command error: Missing 'id' parameter"},
        {"star with a string id", toggle_history_star(history_db(), {{"id", "1"}}), "Command error: Missing 'id' parameter"},
        {"audio with a fractional id", read_history_audio(history_db(), {{"id", 1.5}}, recordings_dir), "Command error: Missing 'id' parameter"},
        {"text as a number", update_history_text(history_db(), {{"id", id}, {"text", 5}}), "Command error: Missing 'text' parameter"},
        {"delete unknown", delete_history_entry(history_db(), {{"id", 999999}}, recordings_dir),
         "Engine error: Entry not found (id=999999): Query returned no rows"},
        {"audio of unknown", read_history_audio(history_db(), {{"id", 999999}}, recordings_dir),
         "Engine error: Entry not found (id=999999): Query returned no rows"},
        {"star unknown", toggle_history_star(history_db(), {{"id", 999999}}), "Engine error: Entry not found (id=999999)"},
        {"edit unknown", update_history_text(history_db(), {{"id", 999999}, {"text", "t"}}), "Engine error: Entry not found (id=999999)"},
        {"audio without a path", read_history_audio(history_db(), {{"id", id}}, recordings_dir),
         "Engine error: No audio file associated with this entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(c.answer), c.expected);
    }
}

TEST_F(HistoryCommandsTest, RecordingDeletedOutsideIsReportedWhileTheListShowsItMissing) {
    const auto wav = make_file(recordings_dir / "gone.wav");
    const auto id = add({.audio_path = wav.string()});
    // Removed only after the row is stored, so the row still names the path: reading must fail
    // with that path, and listing must still succeed.
    fs::remove(wav);
    EXPECT_EQ(error_text(read_history_audio(history_db(), {{"id", id}}, recordings_dir)), "Engine error: Audio file not found: " + wav.string());
    EXPECT_EQ(page({})["entries"][0]["audio_exists"], false);
}

TEST_F(HistoryCommandsTest, RecordingIsHandedOutInBase64) {
    const auto wav = make_file(recordings_dir / "one.wav");  // "RIFF"
    const auto id = add({.audio_path = wav.string()});
    // The four bytes of RIFF become UklGRg==: RIF fills the first four characters, and the last F
    // needs two more characters and two padding signs.
    EXPECT_EQ(*read_history_audio(history_db(), {{"id", id}}, recordings_dir),
              (Json{{"data", "UklGRg=="}, {"mime", "audio/wav"}}));
}

TEST_F(HistoryCommandsTest, OnlyRecordingsInTheRecordingsFolderAreHandedOut) {
    // Rows are data: a damaged or edited one may name any file.
    const auto settings = make_file(data_dir / "settings.json");
    const auto elsewhere = make_file(tmp.path() / "elsewhere.wav");
    fs::create_symlink(settings, recordings_dir / "link.wav");
    const fs::path pipe = recordings_dir / "pipe.wav";
    // Opening a pipe for reading normally waits until something opens it for writing, so a read
    // that did not rule pipes out would hang the test here.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The refusal quotes the path as the row stores it, not the file it leads to, so the link case
    // names link.wav and not settings.json.
    const auto outside = [](const std::string& path) {
        return "Engine error: Refusing to read audio outside the recordings folder: " + path;
    };
    // The link and the path with ".." both begin with the recordings folder as text, so comparing
    // prefixes would let them through; the real target has to be found first. The pipe does lie in
    // the folder, so it passes that test and fails when it is read.
    const std::pair<std::string, std::string> cases[] = {
        {"/etc/passwd", outside("/etc/passwd")},
        {settings.string(), outside(settings.string())},
        {elsewhere.string(), outside(elsewhere.string())},
        {(recordings_dir / "link.wav").string(), outside((recordings_dir / "link.wav").string())},
        {(recordings_dir / ".." / "settings.json").string(), outside((recordings_dir / ".." / "settings.json").string())},
        {recordings_dir.string(), outside(recordings_dir.string())},
        {pipe.string(), "Engine error: Failed to read audio file: Operation not supported"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        const auto id = add({.audio_path = path});
        EXPECT_EQ(error_text(read_history_audio(history_db(), {{"id", id}}, recordings_dir)), expected);
    }
    // A row copied from an earlier installation names its old folder; its
    // recording was copied here under the same name.
    make_file(tmp.path() / "old" / "recordings" / "kept.wav");
    // Holds other bytes than the old copy to show which file is read: V0FWRQ== is WAVE, while the
    // old folder's file has the content make_file writes.
    std::ofstream(recordings_dir / "kept.wav") << "WAVE";
    const auto migrated = add({.audio_path = (tmp.path() / "old" / "recordings" / "kept.wav").string()});
    EXPECT_EQ(*read_history_audio(history_db(), {{"id", migrated}}, recordings_dir),
              (Json{{"data", "V0FWRQ=="}, {"mime", "audio/wav"}}));
}

TEST_F(HistoryCommandsTest, DeletingAnEntryRemovesItsRowIndexAndRecording) {
    const auto wav = make_file(recordings_dir / "one.wav");
    const auto id = add({.text = "unique words", .audio_path = wav.string()});
    add({.text = "other"});
    EXPECT_EQ(*delete_history_entry(history_db(), {{"id", id}}, recordings_dir), (Json{{"success", true}}));
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 1);
    // The index is asked separately, since a row can leave the table while its words stay
    // searchable.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions_fts WHERE transcriptions_fts MATCH 'unique'"), 0);
    EXPECT_TRUE(logs.has(log::Level::Info, "History: deleted entry id=1"));

    // A recording that is already gone is no failure.
    const auto gone = add({.audio_path = (recordings_dir / "never.wav").string()});
    EXPECT_TRUE(delete_history_entry(history_db(), {{"id", gone}}, recordings_dir));
}

TEST_F(HistoryCommandsTest, StarTogglesAndTextEditKeepsTheRawText) {
    const auto id = add({.text = "old", .raw_text = "dictated"});
    EXPECT_EQ(*toggle_history_star(history_db(), {{"id", id}}), (Json{{"id", id}, {"is_starred", true}}));
    EXPECT_EQ(*toggle_history_star(history_db(), {{"id", id}}), (Json{{"id", id}, {"is_starred", false}}));

    EXPECT_EQ(*update_history_text(history_db(), {{"id", id}, {"text", "новый"}}), (Json{{"id", id}, {"text", "новый"}}));
    // The edited word has five letters but ten bytes in UTF-8, so the log counts characters, not
    // bytes.
    EXPECT_TRUE(logs.has(log::Level::Info, "History: updated text for id=1 (5 chars)"));
    EXPECT_EQ(query_text("SELECT raw_text FROM transcriptions"), "dictated");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions_fts WHERE transcriptions_fts MATCH 'новый'"), 1);
    // An empty text is a valid edit, unlike an absent one or a number.
    EXPECT_TRUE(update_history_text(history_db(), {{"id", id}, {"text", ""}}));
    EXPECT_EQ(query_text("SELECT text FROM transcriptions"), "");
}

TEST_F(HistoryCommandsTest, ClearingDeletesRecordingsOnlyWhenAsked) {
    const auto kept = make_file(recordings_dir / "kept.wav");
    add({.audio_path = kept.string()});
    add({.starred = true});
    // Both rows go, the starred one included: a star does not protect an entry from clearing. With
    // the flag false, the file on disk stays.
    EXPECT_EQ(*clear_history(history_db(), {{"delete_files", false}}, recordings_dir), (Json{{"deleted", 2}}));
    EXPECT_TRUE(fs::exists(kept));

    add({.audio_path = kept.string()});
    const auto outside = make_file(tmp.path() / "elsewhere.wav");
    add({.audio_path = outside.string()});
    // The refusal comes before anything is deleted: the next call still finds both rows and
    // reports 2.
    EXPECT_FALSE(clear_history(history_db(), {{"delete_files", "no"}}, recordings_dir)) << "a flag that is not a boolean is refused";
    // Null counts as not given, and the default is to delete recordings. kept.wav goes, while the
    // file outside the recordings folder stays even though its row, now deleted, named it.
    EXPECT_EQ(*clear_history(history_db(), {{"delete_files", nullptr}}, recordings_dir), (Json{{"deleted", 2}}));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 0);
}

// The usage counts the database, its WAL file and the recordings; clearing
// compacts the file, so the usage drops and the deleted texts are gone from it.
TEST_F(HistoryCommandsTest, DiskUsageCountsRecordingsAndDropsAfterClearing) {
    // The lock is held only inside the lambda, so it is released before the next command or insert
    // runs.
    const auto usage = [] {
        auto held = lock_history_db();
        return history_disk_bytes(*held.connection());
    };
    // Later sizes are compared with this baseline, because the absolute size depends on how SQLite
    // lays out its pages and journal.
    const auto empty = usage();
    const auto wav = recordings_dir / "big.wav";
    {
        // The enclosing block closes the stream, so all 200,000 bytes are in the file before its
        // size is read.
        std::ofstream out(wav, std::ios::binary);
        out << std::string(200'000, 'a');
    }
    // Two rows name one file. Counted per row it would add 400,000 bytes to the baseline; counted
    // per file it adds 200,000, which the two bounds below tell apart.
    add({.audio_path = wav.string()});
    add({.audio_path = wav.string()});
    EXPECT_GE(usage(), empty + 200'000) << "the recording counts, once";
    EXPECT_LT(usage(), empty + 400'000) << "the recording counts only once";

    const std::string secret = "confidential-" + std::string(4000, 'x');
    // Each text is a little over 4,000 bytes, so 300 of them make about 1.2 million, enough for
    // the growth of more than 1,000,000 required next.
    for (int i = 0; i < 300; ++i) add({.text = secret + std::to_string(i)});
    const auto full = usage();
    ASSERT_GT(full, empty + 1'000'000);

    ASSERT_TRUE(clear_history(history_db(), Json::object(), recordings_dir));
    const auto after = usage();
    // The margin is smaller than the recording alone, so leaving either the 200,000-byte file or
    // the emptied database pages behind would fail here.
    EXPECT_LT(after, empty + 100'000) << "before " << full << ", empty " << empty;
    std::ifstream in(db_path, std::ios::binary);
    // Deleting a row normally leaves its bytes in unused pages, where no query sees them, so the
    // raw file is searched instead.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("confidential"), std::string::npos) << "a cleared text (or its search terms) stays in the file";
    // An absent log and an empty one both pass; a log with content could still hold pages with the
    // cleared texts.
    EXPECT_EQ(fs::exists(fs::path(db_path.string() + "-wal")) ? fs::file_size(db_path.string() + "-wal") : 0u, 0u);
}

TEST_F(HistoryCommandsTest, FailedClearKeepsEveryEntryWithItsRecording) {
    const auto wav = make_file(recordings_dir / "one.wav");
    add({.audio_path = wav.string()});
    // The trigger makes SQLite refuse the row deletion, standing for any database failure. The
    // recording survives only if files are removed after the rows are known to be gone; the other
    // order would leave an entry without its sound.
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON transcriptions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(error_text(clear_history(history_db(), Json::object(), recordings_dir)), "Engine error: Failed to clear history: refused");
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcriptions"), 1);
}

TEST_F(HistoryCommandsTest, ClearingStatsKeepsFirstUseAndStampsTheReset) {
    // Every field starts with a value other than its reset value, so one that clearing skips would
    // show.
    exec("UPDATE stats_accumulator SET total_count = 9, total_duration = 3.5, total_words = 7, total_chars = 30, "
         "record_count = 4, record_date = '2026-01-02', record_duration = 2.0, first_use = '2025-12-01'");
    EXPECT_EQ(*clear_stats(history_db(), clock.clock()), (Json{{"success", true}}));
    // Read from the left: count 0, duration 0.0, then words, characters and record count 0, an
    // empty record date, a bar, record duration 0.0, the kept first use, a bar, and the reset date
    // from the test clock.
    EXPECT_EQ(query_text("SELECT total_count || total_duration || total_words || total_chars || record_count || "
                         "record_date || '|' || record_duration || first_use || '|' || last_reset "
                         "FROM stats_accumulator"),
              "00.0000|0.02025-12-01|2026-01-15");
}

TEST_F(HistoryCommandsTest, FullTextJoinsTrimmedTextsNewestFirst) {
    // The second and third texts are blank once trimmed, which includes the wide space U+3000, so
    // they add nothing to the joined text. The count still covers all 4 entries.
    add_texts({"a", "  ", "\u3000\n", " b "});
    EXPECT_EQ(*get_history_full_text(history_db()), (Json{{"text", "b\n\na"}, {"count", 4}}));
}

TEST_F(HistoryCommandsTest, EveryCommandNeedsTheDatabase) {
    (void)take_history_db();
    // The slot is empty from here on. The missing database is reported before any lookup: id 1
    // would otherwise be answered with "Entry not found".
    const std::string closed = "Engine error: History DB not initialized";
    EXPECT_EQ(error_text(get_history(history_db(), Json::object())), closed);
    EXPECT_EQ(error_text(clear_history(history_db(), Json::object(), recordings_dir)), closed);
    EXPECT_EQ(error_text(clear_stats(history_db(), clock.clock())), closed);
    EXPECT_EQ(error_text(get_history_full_text(history_db())), closed);
    EXPECT_EQ(error_text(toggle_history_star(history_db(), {{"id", 1}})), closed);
    EXPECT_EQ(error_text(read_history_audio(history_db(), {{"id", 1}}, recordings_dir)), closed);
}

}  // namespace
}  // namespace brimvale::engine::history::testing
