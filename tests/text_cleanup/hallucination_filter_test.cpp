/*
 * Checks the removal of phrases that a recogniser invents, first as a pure text function and then
 * through the filter that reads its phrases from a file. The text tests call
 * apply_hallucination_filter directly and cover word boundaries, letter case, runaway repetitions
 * and whitespace. The file tests use a fixture with its own folder and a clock that moves only
 * when told to, so loading, the timed check for changes and appending can be followed call by
 * call. In those tests the order of writing, filtering and moving the clock matters, since the
 * filter keeps its phrases between calls.
 */
#include "engine/hallucination_filter/filtering.hpp"
#include "engine/hallucination_filter/hallucination_filter.hpp"

#include "text/unicode_text.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brimvale::engine::hallucination_filter {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// The text functions and the filter object log under separate targets, so a test must name the
// right one to find a line.
constexpr auto kFilteringTarget = "brimvale_lib::engine::hallucination_filter::filtering";
constexpr auto kFilterTarget = "brimvale_lib::engine::hallucination_filter";

// Builds the lower-cased list in step with the phrases: entry i of one belongs to entry i of the
// other, and both are passed on together.
std::string filter_with(std::string_view text, const std::vector<std::string>& phrases) {
    std::vector<std::string> lower;
    for (const auto& p : phrases) lower.push_back(text::to_lower(p));
    return apply_hallucination_filter(text, phrases, lower);
}

TEST(ApplyHallucinationFilter, RemovesPhrasesAndRunawayRepetitions) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> phrases;
        std::string expected;
    };
    // The phrase "x" occurs in none of the texts it is paired with, so those cases show the
    // repetition and whitespace rules alone. The word boundary is asked for only where the phrase
    // itself ends in a word character. In the case of the growing lower case, each İ takes two
    // bytes but three once lower-cased, so a position found in the lower-cased text lies two bytes
    // too far after "İİ" and must be mapped back before cutting.
    const std::vector<Case> cases = {
        {"phrase in other case, neighbours keep theirs", "Hello THANKS for Watching World",
         {"thanks for watching"}, "Hello World"},
        {"phrase in the middle leaves one space", "раз Продолжение следует... два", {"Продолжение следует..."},
         "раз два"},
        {"never from inside a longer word", "кровать стоит", {"ать"}, "кровать стоит"},
        {"whole word between longer words", "cat concatenate cat scat", {"cat"}, "concatenate scat"},
        {"a word right after the phrase protects it", "thanks for watchingly", {"thanks for watching"},
         "thanks for watchingly"},
        {"phrase ending in punctuation may touch a word", "Subtitles by DimaX...end", {"by dimax..."},
         "Subtitles end"},
        {"lower case that grows: positions still line up", "İİ thanks for watching ok", {"thanks for watching"},
         "İİ ok"},
        {"phrase whose lower case grows", "Visit İSTANBUL now", {"İstanbul"}, "Visit now"},
        {"four equal words become two", "go go go go", {"x"}, "go go"},
        {"cyrillic repeats", "да да да да да", {"x"}, "да да"},
        {"repeats with commas stay", "yes, yes, yes, yes,", {"x"}, "yes, yes, yes, yes,"},
        {"one-letter ascii words stay", "a a a a", {"x"}, "a a a a"},
        {"two-character loop of six", "abababababab", {"x"}, "ab"},
        {"two-character loop of five stays", "ababababab", {"x"}, "ababababab"},
        {"loop inside text", "ok hahahahahahaha fine", {"x"}, "ok ha fine"},
        {"a run of one character stays", "000000000000000 ------------", {"x"}, "000000000000000 ------------"},
        {"whitespace normalised without any match", "\tline\n\nbreak  ", {"x"}, "line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter_with(c.text, c.phrases), c.expected);
    }
}

TEST(ApplyHallucinationFilter, CountsRemovedPhrasesNotOccurrences) {
    LogCapture logs;
    // The phrase occurs twice but counts as one removal, and "нет", which does not occur, is left
    // out of the list in the log.
    EXPECT_EQ(filter_with("Редактор субтитров А.Семкин раз Редактор субтитров А.Семкин", {"Редактор субтитров А.Семкин", "нет"}),
              "раз");
    EXPECT_TRUE(logs.has(log::Level::Info, kFilteringTarget, "[HallucinationFilter] Removed: 'Редактор субтитров А.Семкин'"));
    EXPECT_TRUE(logs.has(log::Level::Info, kFilteringTarget, "Filtered 1 hallucination(s) from the text"));
    EXPECT_TRUE(logs.has(log::Level::Debug, kFilteringTarget, "Removed hallucinations: [\"Редактор субтитров А.Семкин\"]"));
}

TEST(ApplyHallucinationFilter, LogsEachCollapse) {
    LogCapture logs;
    // Three equal words are already enough to be cut to two, and the loop inside a single word
    // shrinks to one unit; each of the two collapses has its own log line.
    EXPECT_EQ(filter_with("go go go hahahahahaha", {"x"}), "go go ha");
    EXPECT_TRUE(logs.has(log::Level::Info, kFilteringTarget, "Collapsed repeated tokens in transcription result"));
    EXPECT_TRUE(logs.has(log::Level::Info, kFilteringTarget, "Collapsed character-level loop in transcription result"));
    // No phrase was removed, so the summary of filtered phrases must not appear.
    EXPECT_FALSE(logs.mentions("Filtered"));
}

// A phrase file in a temporary folder and a clock the test moves.
class PhraseFileTest : public ::testing::Test {
protected:
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders, and leftovers of an earlier run are deleted first. The phrase file itself is not
    // created, so a test starts with it missing.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("bv-hallucination-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / std::string(kHallucinationFileName);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps line endings exactly as given. The temporary stream closes at the end of
    // the statement, so the content is on disk before the filter next reads it.
    void write_file(const std::string& content) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    }
    std::string read_file() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Moves the file's modification time so that a change is seen whatever the
    // file system's time resolution.
    void touch_later(std::chrono::seconds by) { fs::last_write_time(path_, fs::last_write_time(path_) + by); }

    // The path is looked up anew at each request and is nothing while the file is missing, which
    // lets a test create or delete the file under a living filter. Both callbacks capture the
    // fixture, so the filter must not outlive it.
    HallucinationFilter make_filter() {
        return HallucinationFilter([this]() -> std::optional<fs::path> {
            if (!fs::exists(path_)) return std::nullopt;
            return path_;
        }, [this] { return now_ms_.load(); });
    }

    fs::path dir_;
    fs::path path_;
    // Changes only when a test adds to it, so the check interval never depends on how fast the
    // test runs.
    std::atomic<std::uint64_t> now_ms_{1'700'000'000'000};
};

TEST_F(PhraseFileTest, ParsesLinesSkippingCommentsAndBlanks) {
    // Covers a carriage return before the line feed, outer spaces, a line of spaces only, an
    // indented comment and a last line without a line feed.
    write_file("# comment\n  Thanks for watching  \r\n\n   \n   # indented comment\nПродолжение следует...");
    auto filter = make_filter();
    ASSERT_TRUE(filter.load());
    EXPECT_EQ(filter.phrases(), (std::vector<std::string>{"Thanks for watching", "Продолжение следует..."}));
}

TEST_F(PhraseFileTest, MissingFileIsLookedForOnEveryCall) {
    auto filter = make_filter();
    LogCapture logs;
    // Without phrases the text comes back untouched, down to its double space.
    EXPECT_EQ(filter.filter("thanks for watching  you"), "thanks for watching  you");
    EXPECT_TRUE(logs.has(log::Level::Debug, kFilterTarget,
                         "Hallucination filter not available: Engine error: Hallucination phrases file not found"));

    write_file("thanks for watching\n");
    // The clock has not moved since the failed attempt, so the earlier failure must not be
    // remembered or delayed by the check interval.
    EXPECT_EQ(filter.filter("thanks for watching  you"), "you");
    EXPECT_EQ(filter.filter(""), "");
}

// With no phrases the whole filter is skipped, not just the phrase removal: the four words and the
// double space survive, although the same words are cut to two once the list has an entry.
TEST_F(PhraseFileTest, EmptyPhraseListPassesTextThroughFromTheFirstCall) {
    write_file("# nothing yet\n");
    auto filter = make_filter();
    // The same answer on the call that loads the file as on every later one.
    EXPECT_EQ(filter.filter("go go go  go"), "go go go  go");
    EXPECT_EQ(filter.filter("go go go  go"), "go go go  go");
}

TEST_F(PhraseFileTest, EditedFileIsPickedUpAtTheFirstCheckThirtySecondsLater) {
    write_file("alpha\n");
    auto filter = make_filter();
    EXPECT_EQ(filter.filter("alpha beta gamma"), "beta gamma");  // loads
    EXPECT_EQ(filter.filter("alpha beta gamma"), "beta gamma");  // first check, file unchanged

    write_file("beta\n");
    touch_later(std::chrono::seconds(5));
    // One millisecond short of the interval, counted from the check above; the next step lands
    // exactly on it, and that is already enough.
    now_ms_ += kChangeCheckIntervalMs - 1;
    EXPECT_EQ(filter.filter("alpha beta gamma"), "beta gamma");  // too early to look

    now_ms_ += 1;
    LogCapture logs;
    // The new list replaces the old one instead of adding to it: "alpha" is kept again and "beta"
    // goes.
    EXPECT_EQ(filter.filter("alpha beta gamma"), "alpha gamma");
    EXPECT_TRUE(logs.has(log::Level::Info, kFilterTarget, "Hallucination file changed, reloading..."));
}

TEST_F(PhraseFileTest, FailedReloadKeepsThePhrasesInUse) {
    write_file("alpha\n");
    auto filter = make_filter();
    EXPECT_EQ(filter.filter("alpha beta"), "beta");
    // The byte 0xff cannot occur in UTF-8, so the file is refused as a whole although its first
    // line is readable. The space before "broken" also ends the hex escape, which would otherwise
    // take in the letter b.
    write_file("alpha\n\xff\xfe broken\n");
    touch_later(std::chrono::seconds(5));
    now_ms_ += kChangeCheckIntervalMs;
    LogCapture logs;
    // The caller sees no error: filtering goes on with the loaded phrases and the failure shows up
    // only as a warning.
    EXPECT_EQ(filter.filter("alpha beta"), "beta");
    EXPECT_TRUE(logs.has(log::Level::Warn, kFilterTarget,
                         "Failed to reload hallucination file: Engine error: Failed to read hallucination file: "
                         "stream did not contain valid UTF-8"));
}

// A file that has vanished is not read as an empty list; the loaded phrases stay in use after the
// check interval has passed.
TEST_F(PhraseFileTest, DeletedFileKeepsItsPhrases) {
    write_file("alpha\n");
    auto filter = make_filter();
    EXPECT_EQ(filter.filter("alpha beta"), "beta");
    fs::remove(path_);
    now_ms_ += kChangeCheckIntervalMs;
    EXPECT_EQ(filter.filter("alpha beta"), "beta");
}

TEST_F(PhraseFileTest, AddAppendsNewPhrasesAndRefusesDuplicates) {
    write_file("Thanks for watching");  // no final line feed
    auto filter = make_filter();

    // The filter has loaded nothing yet, so add must read the file itself before it can spot the
    // duplicate. Trimming and ignoring case make this the phrase already there.
    const auto duplicate = filter.add("  THANKS FOR WATCHING ");
    // A duplicate is a normal answer with success false, not an error value, so the result itself
    // holds.
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(*duplicate, (nlohmann::json{{"success", false}, {"error", "exists"}, {"message", "Phrase already exists"}}));

    const auto added = filter.add(" Подписывайтесь на канал ");
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, (nlohmann::json{{"success", true}, {"count", 2}, {"phrase", "Подписывайтесь на канал"}}));
    // The missing final line feed is supplied before the new phrase; without it both phrases would
    // merge into one line.
    EXPECT_EQ(read_file(), "Thanks for watching\nПодписывайтесь на канал\n");

    ASSERT_TRUE(filter.add("third"));
    EXPECT_EQ(read_file(), "Thanks for watching\nПодписывайтесь на канал\nthird\n");
    // A phrase is in use as soon as it is added, without a reload.
    EXPECT_EQ(filter.filter("ok подписывайтесь НА канал"), "ok");

    // The program's own append is not an outside edit: no reload at the next check.
    now_ms_ += kChangeCheckIntervalMs;
    LogCapture logs;
    filter.filter("ok");
    EXPECT_FALSE(logs.mentions("reloading"));
}

TEST_F(PhraseFileTest, AddErrors) {
    auto filter = make_filter();
    const auto empty = filter.add(" \t ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Engine error: Empty phrase");

    // Refused before the file is looked at: a phrase is one short line.
    const auto too_long = filter.add(std::string(kMaxPhraseChars, 'x') + "\u044f");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "Engine error: Phrase too long (301 characters, limit 300)");
    const auto two_lines = filter.add("one\ntwo");
    ASSERT_FALSE(two_lines);
    EXPECT_EQ(two_lines.error().display(), "Engine error: Phrase must be a single line");

    // A phrase that passes the checks above gets as far as the file, so only now does the missing
    // file matter.
    const auto missing = filter.add("phrase");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Engine error: Hallucination phrases file not found");

    // Loading first lets the filter know the path, so removing the file afterwards fails at the
    // opening and not at the lookup, with a different message.
    write_file("");
    ASSERT_TRUE(filter.load());
    fs::remove(path_);
    const auto gone = filter.add("phrase");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "Engine error: Failed to open hallucination file: No such file or directory");
    EXPECT_FALSE(fs::exists(path_));  // appending never creates the file
}

TEST_F(PhraseFileTest, AddToAnEmptyFileWritesJustThePhrase) {
    write_file("");
    auto filter = make_filter();
    const auto added = filter.add("phrase");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["count"], 1);
    // An empty file needs no separating line feed, so there is no blank first line.
    EXPECT_EQ(read_file(), "phrase\n");
    // Exactly the limit is still accepted.
    const std::string longest(kMaxPhraseChars, 'y');
    ASSERT_TRUE(filter.add(longest));
    EXPECT_EQ(read_file(), "phrase\n" + longest + "\n");
}

}  // namespace
}  // namespace brimvale::engine::hallucination_filter
