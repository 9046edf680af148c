/*
 * Checks how stored history entries are exported as Markdown, plain text, CSV and JSON. The meta
 * line and the choice of format are called directly with tables of cases; the other tests store
 * entries with add, run export_history into the temporary folder and compare the file it leaves.
 * Expected documents run newest first, so entries appear in reverse order of insertion. The
 * failure tests close the database, choose a path that cannot be written or lower the file-size
 * limit, then check the error text and, where a file is at stake, what is left of it. The last two
 * use thousands of entries, one of them with a second thread storing more meanwhile.
 */
#include "engine/history/history_add.hpp"
#include "engine/history/history_entry.hpp"
#include "engine/history/history_export.hpp"
#include "history_entries_fixture.hpp"
#include "support/history_fakes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <thread>

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

namespace brimvale::engine::history::testing {
namespace {

// Binary mode keeps the CRLF record ends of CSV as they are on every platform. A file that cannot
// be opened reads as "", the same as an empty one, so callers need another check to tell the two
// apart.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ExportMetaLine, DurationAndNonEmptyPartsJoinedByMiddleDots) {
    struct Case {
        double duration;
        std::string model, language, service;
        std::string expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Durations are rounded to whole seconds before they are split: 59.5 becomes 60 and so "1m
    // 0s", while 3599.4 becomes 3599 and stays "59m 59s". From an hour up the seconds are dropped:
    // 3725 is 1h 2m 5s and shows as "1h 2m". Negative, infinite and NaN durations give "0s", but a
    // huge finite one is clamped to 18446744073709551615 s, which is 5124095576030431 hours and 15
    // seconds.
    const std::vector<Case> cases = {
        {65.4, "base", "ru", "whisper-cpp", "1m 5s · base · ru · whisper-cpp"},
        {3725, "", "", "", "1h 2m"},
        {0.4, "", "", "", "0s"},
        {0.5, "", "en", "", "1s · en"},
        {59.5, "", "", "parakeet", "1m 0s · parakeet"},
        {3599.4, "", "", "", "59m 59s"},
        {0, "", "", "", "0s"},
        {-5, "", "", "", "0s"},
        {inf, "", "", "", "0s"},
        {std::nan(""), "", "", "", "0s"},
        {1e30, "", "", "", "5124095576030431h 0m"},  // beyond the 64-bit range: its maximum
    };
    for (const auto& c : cases) {
        // The expected text names the failing row, since the inputs alone do not appear in the
        // message.
        SCOPED_TRACE(c.expected);
        HistoryEntry e;
        e.duration_secs = c.duration;
        e.model_id = c.model;
        e.language = c.language;
        e.service = c.service;
        EXPECT_EQ(export_meta_line(e), c.expected);
    }
}

TEST(ExportFormatChoice, FormatParameterFirstThenTheFileExtension) {
    using F = ExportFormat;
    struct Case {
        std::optional<std::string> format;
        std::string path;
        std::optional<ExportFormat> expected;
    };
    // The format parameter is matched without regard to case or surrounding blanks. An unknown one
    // is not an error in itself: "pdf" with out.csv falls back to Csv, and only when the extension
    // is unknown too is there no answer. A leading dot starts a hidden name, not an extension, so
    // "/x/.json" has none while "/x/.hidden.csv" has one; a dot in a folder name, as in
    // "/x.d/out", does not count.
    const std::vector<Case> cases = {
        {"MD ", "/x/out", F::Markdown},       {"markdown", "/x/out.csv", F::Markdown},
        {"pdf", "/x/out.csv", F::Csv},        {"pdf", "/x/out.pdf", std::nullopt},
        {std::nullopt, "/x/out", std::nullopt}, {std::nullopt, "/x/History.MD", F::Markdown},
        {std::nullopt, "/x/log.text", F::Text}, {" Txt\t", "/x/a", F::Text},
        {"JSON", "/x/a", F::Json},             {std::nullopt, "/x/.json", std::nullopt},
        {std::nullopt, "/x.d/out", std::nullopt}, {std::nullopt, "/x/.hidden.csv", F::Csv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(choose_export_format(c.format, c.path), c.expected);
    }
}

class HistoryExportTest : public HistoryEntriesTest {
protected:
    // Two entries: an older one with every part of the meta line and a
    // newer one with none, a text needing CSV quotes and surrounding blanks.
    void add_two() {
        // Added first, so it gets id 1 in a fresh database and comes last in the exports. 65.4
        // tells the formats apart: "1m 5s" in a meta line, 65.40 in CSV and 65.4 in JSON.
        add({.timestamp = "2026-01-15T10:30:00.123+03:00",
             .text = "Привет, мир",
             .language = "ru",
             .duration_secs = 65.4,
             .model_id = "base",
             .service = "whisper-cpp"});
        add({.timestamp = "2026-01-15T11:00:00.000+03:00",
             .text = "  say \"hi\", ok\n",
             .duration_secs = 3.5,
             .audio_path = "/nowhere/x.wav",
             .starred = true,
             .segments = "[{\"text\":\"\\u0001\"}]"});
    }
    // The format is both the parameter and the extension, so a second call with the same format
    // replaces the first file. The check is not fatal: after a failed export the answer stays
    // untouched and the text returned is whatever the path then holds.
    std::string exported(const std::string& format, Json* answer = nullptr) {
        const fs::path path = tmp.path() / ("out." + format);
        auto result = export_history(history_db(), {{"path", path.string()}, {"format", format}});
        EXPECT_TRUE(result) << error_text(result);
        if (answer && result) *answer = *result;
        return read_file(path);
    }
    LogCapture logs;
};

// The blanks around the newer entry's text are trimmed here, and its meta line shrinks to the
// duration because the other parts are empty. Each entry brings its own rule in front, so the
// document ends with the last text and not with a rule.
TEST_F(HistoryExportTest, MarkdownIsWrittenByteForByte) {
    add_two();
    Json answer;
    EXPECT_EQ(exported("md", &answer),
              "# Brimvale — Transcription History\n\n2 entries\n"
              "\n---\n\n## 2026-01-15T11:00:00.000+03:00\n\n*4s*\n\nsay \"hi\", ok\n"
              "\n---\n\n## 2026-01-15T10:30:00.123+03:00\n\n*1m 5s · base · ru · whisper-cpp*\n\nПривет, мир\n");
    EXPECT_EQ(answer, (Json{{"status", "ok"}, {"path", (tmp.path() / "out.md").string()}, {"count", 2}}));
    EXPECT_TRUE(logs.has(log::Level::Info, "Exported 2 history entries to " + (tmp.path() / "out.md").string()));
}

// The empty line stands between entries only, with none after the last.
TEST_F(HistoryExportTest, TextIsWrittenByteForByte) {
    add_two();
    EXPECT_EQ(exported("txt"),
              "2026-01-15T11:00:00.000+03:00  [4s]\nsay \"hi\", ok\n"
              "\n"
              "2026-01-15T10:30:00.123+03:00  [1m 5s · base · ru · whisper-cpp]\nПривет, мир\n");
}

// A comma, a quote or a line feed forces quotes; a semicolon or a tab does not. Unlike Markdown
// and plain text, CSV keeps the blanks around the text, and durations carry two decimals.
TEST_F(HistoryExportTest, CsvQuotesOnlyFieldsThatNeedItAndEndsRecordsWithCrLf) {
    add_two();
    add({.timestamp = "t", .text = "semi;colon\ttab", .duration_secs = 59.5, .model_id = "a,b"});
    EXPECT_EQ(exported("csv"),
              "timestamp,duration_secs,language,model_id,service,text\r\n"
              "t,59.50,,\"a,b\",,semi;colon\ttab\r\n"
              "2026-01-15T11:00:00.000+03:00,3.50,,,,\"  say \"\"hi\"\", ok\n\"\r\n"
              "2026-01-15T10:30:00.123+03:00,65.40,ru,base,whisper-cpp,\"Привет, мир\"\r\n");
}

TEST_F(HistoryExportTest, CsvWritesCellsThatWouldBeFormulasAsText) {
    struct Case {
        std::string text;
        std::string cell;
    };
    // An apostrophe goes in front when the first character is =, +, -, @, a tab or a carriage
    // return. The position matters: "a=1+1" and " =1" stay as they are. Quoting is decided
    // separately, so the tab case gets only the apostrophe, while the carriage return case is also
    // quoted, with the apostrophe inside the quotes.
    const Case cases[] = {
        {"=HYPERLINK(\"http://x.test\",\"click\")", "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"click\"\")\""},
        {"+SUM(1;1)", "'+SUM(1;1)"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\t=1+1", "'\t=1+1"},
        {"\r=1+1", "\"'\r=1+1\""},
        {"a=1+1", "a=1+1"},
        {" =1", " =1"},
    };
    // The duration of -1 starts with a minus sign yet must come out as -1.00 without an
    // apostrophe, and "=m" shows that the guard covers more than the text column.
    for (const auto& c : cases) add({.timestamp = "t", .text = c.text, .duration_secs = -1, .model_id = "=m"});
    std::string expected = "timestamp,duration_secs,language,model_id,service,text\r\n";
    // Newest first; the number stays a number and every text cell is guarded.
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) expected += "t,-1.00,,'=m,," + it->cell + "\r\n";
    EXPECT_EQ(exported("csv"), expected);
}

// Whether a line of a Markdown document opens a heading or a rule: an ATX
// heading, a thematic break, a setext underline, or such a line behind list
// or quote marks, or an HTML heading or rule.
bool opens_heading_or_rule(std::string line) {
    // The mark must be followed by a blank, so "-5" or "1.5" is not taken for a list item.
    static const std::regex container(R"(^ {0,3}(?:[-*+]|[0-9]{1,9}[.)]|>)[ \t]+)");
    // One to six # count only before a blank or the end of the line, which leaves "#hashtag" as
    // plain text.
    static const std::regex atx(R"(^ {0,3}#{1,6}(?:[ \t]|$))");
    static const std::regex rule(R"(^ {0,3}(?:(?:-[ \t]*){3,}|(?:\*[ \t]*){3,}|(?:_[ \t]*){3,})$)");
    // Stricter than Markdown, since the line above is not looked at: even a single "-" or "="
    // counts. That also catches "- - -", which has been peeled down to "-" by the time it gets
    // here.
    static const std::regex setext(R"(^ {0,3}(?:=+|-+)[ \t]*$)");
    // A backslash before "<" makes the tag plain text, so only an unescaped one matches. Closing
    // tags do not match because of their slash.
    static const std::regex html(R"((?:^|[^\\])<(?:h[1-6]|hr)\b)", std::regex::icase);
    // Each pass drops one mark, so "> - # a" becomes "- # a" and then "# a". A match takes at
    // least two characters, so the loop ends.
    std::smatch mark;
    while (std::regex_search(line, mark, container)) line = mark.suffix();
    return std::regex_search(line, atx) || std::regex_search(line, rule) || std::regex_search(line, setext) ||
           std::regex_search(line, html);
}

TEST_F(HistoryExportTest, MarkdownTextOpensNoHeadingOrRuleOfItsOwn) {
    const std::vector<std::string> texts = {
        "intro\n---\n\n## 2020-01-01T00:00:00\n\n*forged*\n\nbody",
        "title\n===",
        "a\r## lone carriage return\r\n### crlf",
        "   # three spaces",
        "***\n___\n- - -\n* * *",
        "- ## in a list\n> # in a quote\n1. # numbered\n2) ## again",
        "```\nan open fence would swallow the next entries",
        "<h2>raw</h2> and <hr> inline",
        "kept: 3 < 4, #hashtag, a-b, 1.5 litres",
    };
    // The model id carries a star and a line break with a heading behind it, because the meta line
    // could be broken open just as the text could.
    for (const auto& text : texts) add({.timestamp = "2026-01-15T10:00:00", .text = text, .model_id = "m*x\n## y"});
    const std::string document = exported("md");

    std::vector<std::string> opening;
    std::istringstream lines(document);
    for (std::string line; std::getline(lines, line);) {
        if (opens_heading_or_rule(line)) opening.push_back(line);
    }
    // The title, then each entry's rule and heading: nothing else.
    std::vector<std::string> expected = {"# Brimvale — Transcription History"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        expected.push_back("---");
        expected.push_back("## 2026-01-15T10:00:00");
    }
    // Comparing the whole list in order catches an extra heading as well as a missing or misplaced
    // one.
    EXPECT_EQ(opening, expected) << document;
    // getline splits at line feeds only, so a heading after a lone carriage return would sit
    // unseen in the middle of a line. Requiring that no carriage return is left closes that gap.
    EXPECT_EQ(document.find('\r'), std::string::npos);
    // Escaped, each character still reads as itself, and plain text is untouched.
    EXPECT_NE(document.find("\\## 2020-01-01T00:00:00"), std::string::npos);
    EXPECT_NE(document.find("\\<h2>raw\\</h2> and \\<hr> inline"), std::string::npos);
    EXPECT_NE(document.find("kept: 3 \\< 4, #hashtag, a-b, 1.5 litres"), std::string::npos);
    // Escaping the dot is enough: the line no longer starts a list item, so the # behind it is no
    // longer at a place where a heading can begin.
    EXPECT_NE(document.find("\n1\\. # numbered\n"), std::string::npos);
    // The line break in the model id has become a space, which keeps the meta line on one line;
    // the last star is the unescaped one that closes the emphasis.
    EXPECT_NE(document.find(" · m\\*x ## y*\n"), std::string::npos);
}

// Keys follow the entry's own order, whereas a plain nlohmann::json object would sort them by
// name. Texts are not trimmed, a whole duration keeps its decimal as 2.0, and unset optional
// columns are written as null instead of being left out.
TEST_F(HistoryExportTest, JsonIsIndentedInEntryKeyOrderWithoutAFinalLineFeed) {
    add_two();
    add({.timestamp = "t", .text = "x", .duration_secs = 2});
    EXPECT_EQ(exported("json"),
              "[\n"
              "  {\n"
              "    \"id\": 3,\n"
              "    \"timestamp\": \"t\",\n"
              "    \"text\": \"x\",\n"
              "    \"language\": \"\",\n"
              "    \"duration_secs\": 2.0,\n"
              "    \"model_id\": \"\",\n"
              "    \"service\": \"\",\n"
              "    \"audio_path\": null,\n"
              "    \"is_starred\": false,\n"
              "    \"segments\": null,\n"
              "    \"raw_text\": null,\n"
              "    \"llm_mode\": null,\n"
              "    \"llm_provider\": null,\n"
              "    \"llm_model\": null,\n"
              "    \"audio_exists\": false\n"
              "  },\n"
              "  {\n"
              "    \"id\": 2,\n"
              "    \"timestamp\": \"2026-01-15T11:00:00.000+03:00\",\n"
              "    \"text\": \"  say \\\"hi\\\", ok\\n\",\n"
              "    \"language\": \"\",\n"
              "    \"duration_secs\": 3.5,\n"
              "    \"model_id\": \"\",\n"
              "    \"service\": \"\",\n"
              "    \"audio_path\": \"/nowhere/x.wav\",\n"
              "    \"is_starred\": true,\n"
              "    \"segments\": \"[{\\\"text\\\":\\\"\\\\u0001\\\"}]\",\n"
              "    \"raw_text\": null,\n"
              "    \"llm_mode\": null,\n"
              "    \"llm_provider\": null,\n"
              "    \"llm_model\": null,\n"
              "    \"audio_exists\": false\n"
              "  },\n"
              "  {\n"
              "    \"id\": 1,\n"
              "    \"timestamp\": \"2026-01-15T10:30:00.123+03:00\",\n"
              "    \"text\": \"Привет, мир\",\n"
              "    \"language\": \"ru\",\n"
              "    \"duration_secs\": 65.4,\n"
              "    \"model_id\": \"base\",\n"
              "    \"service\": \"whisper-cpp\",\n"
              "    \"audio_path\": null,\n"
              "    \"is_starred\": false,\n"
              "    \"segments\": null,\n"
              "    \"raw_text\": null,\n"
              "    \"llm_mode\": null,\n"
              "    \"llm_provider\": null,\n"
              "    \"llm_model\": null,\n"
              "    \"audio_exists\": false\n"
              "  }\n"
              "]");
}

TEST_F(HistoryExportTest, ControlCharactersAreEscapedInJson) {
    add({.text = std::string("a\x01\b\f\r\t\x1f", 7)});
    const std::string json = exported("json");
    EXPECT_NE(json.find("\"text\": \"a\\u0001\\b\\f\\r\\t\\u001f\""), std::string::npos) << json;
}

TEST_F(HistoryExportTest, EmptyHistoryGivesTheBareDocuments) {
    struct Case {
        std::string format;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"md", "# Brimvale — Transcription History\n\n0 entries\n"},
        {"txt", ""},
        {"csv", "timestamp,duration_secs,language,model_id,service,text\r\n"},
        {"json", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Json answer;
        EXPECT_EQ(exported(c.format, &answer), c.expected);
        // For txt the expected file is empty, which a missing file would match too, so the success
        // check in exported and this count show that the export really ran.
        EXPECT_EQ(answer["count"], 0);
    }
}

TEST_F(HistoryExportTest, OneBlankEntryStillGetsItsBlock) {
    // The text is trimmed to nothing, yet the heading, the meta line and an empty body remain, so
    // the number of blocks still agrees with the count line.
    add({.text = " \n ", .duration_secs = 0});
    EXPECT_EQ(exported("md"),
              "# Brimvale — Transcription History\n\n1 entries\n\n---\n\n## 2026-01-15T10:30:00.000+03:00\n\n*0s*\n\n\n");
}

TEST_F(HistoryExportTest, ParameterErrorsComeBeforeTheDatabase) {
    (void)take_history_db();
    // The database is already closed, so an error about the parameter shows that it was checked
    // first.
    EXPECT_EQ(error_text(export_history(history_db(), {{"format", "md"}})), "Command error: Missing 'path' parameter");
    EXPECT_EQ(error_text(export_history(history_db(), {{"path", (tmp.path() / "out.pdf").string()}, {"format", "pdf"}})),
              "Command error: Unsupported export format (expected md, csv, txt or json)");
    EXPECT_EQ(error_text(export_history(history_db(), {{"path", (tmp.path() / "out").string()}})),
              "Command error: Unsupported export format (expected md, csv, txt or json)");
}

TEST_F(HistoryExportTest, ClosedDatabaseLeavesAnExistingFileAlone) {
    const fs::path path = tmp.path() / "keep.md";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the export starts.
    std::ofstream(path) << "before";
    (void)take_history_db();
    EXPECT_EQ(error_text(export_history(history_db(), {{"path", path.string()}})), "Engine error: History DB not initialized");
    // Opening the target for writing before the database is known to be available would have
    // emptied it.
    EXPECT_EQ(read_file(path), "before");
}

TEST_F(HistoryExportTest, AnExportOntoASecondNameOfTheDatabaseLeavesTheDatabaseWhole) {
    add_two();
    const std::string database_before = read_file(db_path);
    const fs::path link = tmp.path() / "notes.md";
    // Both names now lead to the same file. Truncating or writing notes.md in place would
    // overwrite the database, although the paths differ.
    fs::create_hard_link(db_path, link);
    ASSERT_TRUE(export_history(history_db(), {{"path", link.string()}, {"format", "markdown"}}));
    EXPECT_EQ(read_file(db_path), database_before);
    EXPECT_EQ(read_file(link).rfind("# Brimvale", 0), 0u);
    // Back to one link means the export put a new file under notes.md instead of writing through
    // the shared one.
    EXPECT_EQ(fs::hard_link_count(db_path), 1u);
    const auto entries = read_all_entries(history_db());
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->size(), 2u);
}

TEST_F(HistoryExportTest, UnwritablePathIsReportedWithIt) {
    add_two();
    const fs::path path = tmp.path() / "missing-folder" / "out.md";
    EXPECT_EQ(error_text(export_history(history_db(), {{"path", path.string()}})),
              "Command error: Invalid path: parent directory does not exist for '" + path.string() + "'");
    // The folder ends in .md so that the choice of format succeeds and the error comes from the
    // kind of target.
    const fs::path folder = tmp.path() / "a-folder.md";
    fs::create_directory(folder);
    EXPECT_EQ(error_text(export_history(history_db(), {{"path", folder.string()}})),
              "Command error: Not a regular file: '" + folder.string() + "'");
}

// A disk that fills up during the export (here: a file-size limit, which
// fails writes the same way) leaves no empty or cut-off file behind.
TEST_F(HistoryExportTest, FailedWriteRemovesThePartialFile) {
    // About 12000 bytes of text, well over the limit set below. The entries are stored before the
    // limit is lowered because it would apply to writes of the database file as well.
    for (int i = 0; i < 20; ++i) add({.text = std::string(600, 'x')});
    const fs::path path = tmp.path() / "full-disk.md";
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the export can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Copying the old values keeps the hard limit, so the soft one can be raised again afterwards.
    struct rlimit small = before;
    small.rlim_cur = 1000;  // bytes: less than the export, more than nothing
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here and judged after the limit and the signal handler are
    // restored, since both apply to the whole process.
    const std::string error = error_text(export_history(history_db(), {{"path", path.string()}}));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous_handler);
    // Only the start is compared, as the reason after the colon can vary.
    EXPECT_EQ(error.rfind("Engine error: Failed to write export to " + path.string() + ": ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(HistoryExportTest, LargeHistoryIsStreamedWhole) {
    // One transaction spares a commit for each of the 3000 entries.
    exec("BEGIN");
    for (int i = 0; i < 3000; ++i) add({.text = std::string(600, static_cast<char>('a' + i % 26))});
    exec("COMMIT");
    Json answer;
    const std::string md = exported("md", &answer);
    EXPECT_EQ(answer["count"], 3000);
    EXPECT_GT(md.size(), kExportWriteChunkBytes);  // written in more than one piece
    EXPECT_EQ(md.rfind("# Brimvale — Transcription History\n\n3000 entries\n\n---\n", 0), 0u);
    std::size_t blocks = 0;
    // The texts are runs of a single letter and cannot contain a rule, so each match stands for
    // exactly one entry.
    for (auto at = md.find("\n---\n"); at != std::string::npos; at = md.find("\n---\n", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 3000u);
    EXPECT_EQ(nlohmann::json::parse(exported("json")).size(), 3000u);
}

// Entries stored while an export runs never make its count line disagree
// with the entries it wrote.
TEST_F(HistoryExportTest, EntriesAddedDuringAnExportKeepItsCountTrue) {
    exec("BEGIN");
    for (int i = 0; i < 3000; ++i) add({.text = std::string(300, 'x')});
    exec("COMMIT");
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        while (!stop) (void)insert_history_entry(history_db(), {.text = "added meanwhile"}, clock.clock());
    });
    for (int round = 0; round < 3; ++round) {
        Json answer;
        const std::string md = exported("md", &answer);
        std::size_t blocks = 0;
        for (auto at = md.find("\n---\n"); at != std::string::npos; at = md.find("\n---\n", at + 1)) ++blocks;
        // The total is unknown while the writer runs, so the answer is compared with the blocks
        // found and not with 3000. The count line stands before the entries, so it must come from
        // the same view of the database as they do.
        EXPECT_EQ(answer["count"], blocks);
        EXPECT_EQ(md.rfind(fmt::format("# Brimvale — Transcription History\n\n{} entries\n", blocks), 0), 0u);
    }
    // Must come before the join, which would otherwise wait forever. The checks in the loop are
    // non-fatal for a related reason: leaving the test early would destroy a thread that is still
    // joinable, which ends the program.
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace brimvale::engine::history::testing
