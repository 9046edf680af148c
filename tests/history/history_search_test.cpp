/*
 * Checks history search in two layers: the conversion of a typed query into a match expression,
 * which needs no database, and search_history run on entries stored by the fixture. Database tests
 * store entries with add, keep the ids they expect, and compare them with the ids that found reads
 * from the answer, order included. Where a query holds no words, get_history serves as the
 * reference; for ranking, a hand-written SQL join does.
 */
#include "engine/history/history_commands.hpp"
#include "engine/history/history_entry.hpp"
#include "engine/history/history_search.hpp"
#include "history_entries_fixture.hpp"
#include "support/history_fakes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

namespace brimvale::engine::history::testing {
namespace {

// A run of letters and digits becomes one lower-case term with a trailing star, and other
// characters separate terms. In "x²·Ⅻ½" the dot splits while the superscript and the fraction stay
// inside their terms, which gives two terms and not four.
TEST(SearchQueryWords, QueriesBecomePlainLowerCasePrefixTerms) {
    struct Case {
        std::string query;
        std::string expression;
    };
    // The last literal is written in two pieces because a hex escape takes in following hex
    // digits, and the b of "byte" is one. The stray byte acts as a separator.
    const std::vector<Case> cases = {
        {"Hello, World!", "hello* world*"},
        {"e-mail", "e* mail*"},
        {"snake_case", "snake* case*"},
        {"don't", "don* t*"},
        {"AND OR NOT", "and* or* not*"},
        {"ПРИВЕТ", "привет*"},
        {"NEAR(a b)", "near* a* b*"},
        {"\"quoted\" (group) col:term star* ^x", "quoted* group* col* term* star* x*"},
        {"tab\tline\nnbsp\u00A0ideo\u3000end", "tab* line* nbsp* ideo* end*"},
        {"x²·Ⅻ½", "x²* ⅻ½*"},  // other and letter numbers count as digits
        {"   ", ""},
        {"?!", ""},
        {"", ""},
        {"bad\xff" "byte", "bad* byte*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(search_match_expression(c.query), c.expression);
    }
}

class HistorySearchTest : public HistoryEntriesTest {
protected:
    // Answers the ids in the order of the answer. A failed search also yields an empty list, but
    // the expectation has failed by then, so a test that expects no matches cannot pass by error.
    std::vector<std::int64_t> found(const Json& params) {
        auto answer = search_history(history_db(), params);
        EXPECT_TRUE(answer) << error_text(answer);
        return answer ? ids_of((*answer)["entries"]) : std::vector<std::int64_t>{};
    }
    // Wraps the text in an object; without this overload a literal would convert to a plain JSON
    // string with no "query" key.
    std::vector<std::int64_t> found(const char* query) { return found(Json{{"query", query}}); }
};

TEST_F(HistorySearchTest, CaseAndDiacriticsFoldAndWordsMatchAsPrefixes) {
    const auto cafe = add({.text = "Café ouvert"});
    const auto dictation = add({.text = "a long dictation"});
    add({.text = "nothing here"});
    EXPECT_EQ(found("CAFE"), std::vector<std::int64_t>{cafe});
    EXPECT_EQ(found("caf"), std::vector<std::int64_t>{cafe});
    EXPECT_EQ(found("café OUV"), std::vector<std::int64_t>{cafe});
    EXPECT_EQ(found("dict"), std::vector<std::int64_t>{dictation});
    EXPECT_EQ(found("café dict"), std::vector<std::int64_t>{});  // every term must match
}

// The words are matched as prefixes: android starts with "and", organ with "or", notebook with
// "not". The other two entries each lack at least one of the three.
TEST_F(HistorySearchTest, OperatorWordsAreOrdinaryTerms) {
    const auto all_three = add({.text = "android organ notebook"});
    add({.text = "android only"});
    add({.text = "or not"});
    EXPECT_EQ(found("AND OR NOT"), std::vector<std::int64_t>{all_three});
}

TEST_F(HistorySearchTest, QueriesFullOfSyntaxNeverFail) {
    const auto id = add({.text = "col term quoted"});
    for (const std::string query : {"\"", "\"quoted", "(col", "col)", "col:", ":term", "*", "term*", "col:term",
                                    "\"col\" AND (term OR \"quoted\")", "NEAR(col term, 2)", "{col}", "-col", "+col"}) {
        SCOPED_TRACE(query);
        auto answer = search_history(history_db(), {{"query", query}});
        EXPECT_TRUE(answer) << error_text(answer);
    }
    // The colon separates two terms, col* and term*, and both occur in the entry.
    EXPECT_EQ(found("col:term"), std::vector<std::int64_t>{id});
}

TEST_F(HistorySearchTest, QueryWithoutWordsAnswersTheFirstPage) {
    // Every seventh entry is starred, from 0 to 56, so 9 of 60 remain under starred_only and a
    // dropped filter would show.
    for (int i = 0; i < 60; ++i) add({.text = fmt::format("entry {}", i), .starred = i % 7 == 0});
    for (const Json& params : {Json{{"query", "?!"}}, Json{{"query", "   "}}, Json{{"query", nullptr}}, Json::object(),
                              Json{{"query", "?!"}, {"starred_only", true}}, Json{{"query", "?!"}, {"limit", 3}}}) {
        SCOPED_TRACE(params.dump());
        // The same request without its query, so get_history sees just the filter and the limit.
        Json page_params = Json::object();
        if (params.contains("starred_only")) page_params["starred_only"] = params["starred_only"];
        if (params.contains("limit")) page_params["limit"] = params["limit"];
        EXPECT_EQ((*search_history(history_db(), params))["entries"], (*get_history(history_db(), page_params))["entries"]);
    }
    // All 60 entries match the word, so the empty answer comes from the limit of 0.
    EXPECT_EQ(found(Json{{"query", "entry"}, {"limit", 0}}), std::vector<std::int64_t>{});
}

TEST_F(HistorySearchTest, StarredSearchKeepsOnlyStarredMatches) {
    add({.text = "budget draft"});
    const auto starred = add({.text = "budget review", .starred = true});
    EXPECT_EQ(found(Json{{"query", "budget"}, {"starred_only", true}}), std::vector<std::int64_t>{starred});
}

// The search ranks inside the index before reading entries; its answer must
// be the one of joining first and ranking after, ties and limits included.
TEST_F(HistorySearchTest, RankedAnswerEqualsJoiningFirstAndSortingAfter) {
    std::mt19937 rng(7);
    // alphabet and betamax begin with other words of the list, so the query "alpha" finds entries
    // through either word.
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "alphabet", "betamax", "omega"};
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> length(1, 12);
    // One transaction around the 400 inserts spares a commit for every entry.
    exec("BEGIN");
    for (int i = 0; i < 400; ++i) {
        std::string text;
        for (int k = length(rng); k > 0; --k) text += words[pick(rng)] + " ";
        add({.text = text, .starred = i % 5 == 0});
    }
    exec("COMMIT");

    // Equal ranks are settled by the higher id first. The id must be the first of the selected
    // columns, since the loop below reads column 0.
    const std::string reference = fmt::format(
        "SELECT {} FROM transcriptions_fts f JOIN transcriptions t ON t.id = f.rowid WHERE f.text MATCH ?1{} "
        "ORDER BY f.rank, t.id DESC LIMIT ?2",
        kPrefixedEntryColumns, "");
    for (const std::string query : {"alpha", "beta gamma", "omega", "alph", "delta alpha beta"}) {
        // 1000 exceeds the 400 entries and so compares the whole ranking; the smaller limits test
        // where the list is cut.
        for (const int limit : {1, 7, 50, 1000}) {
            SCOPED_TRACE(query + " / " + std::to_string(limit));
            std::vector<std::int64_t> expected;
            {
                // The inner block ends the statement and the lock before found goes to the same
                // database.
                auto held = lock_history_db();
                auto q = held.connection()->prepare(reference);
                ASSERT_TRUE(q);
                ASSERT_TRUE(q->bind_all(search_match_expression(query), std::int64_t{limit}));
                while (*q->step()) expected.push_back(q->column_int64(0));
            }
            // Two empty lists would compare equal and prove nothing.
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(found(Json{{"query", query}, {"limit", limit}}), expected);
        }
    }
}

TEST_F(HistorySearchTest, ClosedDatabaseFailsEvenForAnEmptyQuery) {
    (void)take_history_db();
    // A request without a query has no text to match, yet it must report the missing database and
    // not an empty page.
    EXPECT_EQ(error_text(search_history(history_db(), Json::object())), "Engine error: History DB not initialized");
    EXPECT_EQ(error_text(search_history(history_db(), {{"query", "x"}})), "Engine error: History DB not initialized");
}

}  // namespace
}  // namespace brimvale::engine::history::testing
