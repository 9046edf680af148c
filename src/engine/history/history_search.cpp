/*
 * Answers a history search given as JSON parameters with a JSON list of entries. The parameters
 * are checked and the query is turned into an index expression before the database is touched.
 * Under the lock of the history, a non-empty expression then goes to the ranked index query and an
 * empty one to the plain page query. Both paths read their rows through the same reader and differ
 * only in their SQL and error texts.
 */
#include "engine/history/history_search.hpp"

#include "engine/history/history_db.hpp"
#include "engine/history/history_entry.hpp"
#include "engine/history/history_params.hpp"
#include "text/unicode_text.hpp"

#include <fmt/format.h>

namespace brimvale::engine::history {
namespace {

// A character that did not decode counts as a separator, so malformed bytes never reach the index
// expression.
bool is_word_char(const text::Char& ch) {
    return ch.valid && (text::is_alphabetic(ch.value) || text::is_numeric(ch.value));
}

tl::expected<std::vector<HistoryEntry>, std::string> run_search(Connection& db, const std::string& expression,
                                                                std::uint32_t limit, bool starred_only) {
    auto query = db.prepare(search_query_sql(starred_only));
    if (!query) return tl::unexpected(fmt::format("Failed to prepare FTS5 search query: {}", query.error()));
    if (auto bound = query->bind_all(expression, std::int64_t{limit}); !bound) {
        return tl::unexpected(fmt::format("Failed to search entries: {}", bound.error()));
    }
    return read_entry_rows(*query, "Failed to search entries", "Failed to collect search results");
}

// Serves queries without a word, such as "" or "?!", so that the index is never given an empty
// expression.
tl::expected<std::vector<HistoryEntry>, std::string> run_fallback(Connection& db, std::uint32_t limit,
                                                                  bool starred_only) {
    auto query = get_entries(db, page_query_sql(false, starred_only));
    if (!query) return tl::unexpected(fmt::format("Failed to prepare empty-query fallback: {}", query.error()));
    if (auto bound = query->bind(1, std::int64_t{limit}); !bound) {
        return tl::unexpected(fmt::format("Failed to query entries: {}", bound.error()));
    }
    return read_entry_rows(*query, "Failed to query entries", "Failed to collect entries");
}

}  // namespace

// "Don't STOP-now" becomes "don", "t", "stop", "now": the apostrophe and the hyphen split just as
// the space does.
std::vector<std::string> search_query_words(std::string_view query) {
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        word.clear();
    };
    // White space and every other character that is not a letter or a digit
    // separate words alike.
    for (const auto& ch : text::decode(query)) {
        if (!is_word_char(ch)) {
            finish();
            continue;
        }
        text::append_lower(word, ch, query);
    }
    // The last word has no separator after it and would be lost without this call.
    finish();
    return words;
}

// "New York" becomes "new* york*". FTS5 joins neighbouring terms with an implicit AND, so an entry
// must contain a word starting with each. Its operators count only in capitals, so the lower-cased
// "or" of "cats OR dogs" is an ordinary term.
std::string search_match_expression(std::string_view query) {
    std::string expression;
    for (const auto& word : search_query_words(query)) {
        if (!expression.empty()) expression += ' ';
        expression += word;
        expression += '*';
    }
    return expression;
}

std::string search_query_sql(bool starred_only) {
    // The star is stored in transcriptions, not in the index, so the limit must apply after the
    // join. Cutting to 50 matches first and filtering afterwards could leave 3 starred entries
    // although more exist further down.
    if (starred_only) {
        return fmt::format(
            "SELECT {} FROM transcriptions_fts f JOIN transcriptions t ON t.id = f.rowid "
            "WHERE f.text MATCH ?1 AND t.is_starred = 1 ORDER BY f.rank, t.id DESC LIMIT ?2",
            kPrefixedEntryColumns);
    }
    // Ranking and cutting inside the index first reads only the returned
    // rows from `transcriptions`; the outer ORDER BY keeps the same order.
    return fmt::format(
        "SELECT {} FROM (SELECT rowid, rank FROM transcriptions_fts WHERE text MATCH ?1 "
        "ORDER BY rank, rowid DESC LIMIT ?2) f JOIN transcriptions t ON t.id = f.rowid "
        "ORDER BY f.rank, t.id DESC",
        kPrefixedEntryColumns);
}

// Parameter errors are returned as they come, before the lock is taken; only errors from the
// database work are wrapped as engine errors.
AppResult<nlohmann::json> search_history(HistoryDb& history, const nlohmann::json& params) {
    const auto query_param = optional_str(params, "query");
    if (!query_param) return tl::unexpected(query_param.error());
    const auto limit_param = optional_limit(params, "limit");
    if (!limit_param) return tl::unexpected(limit_param.error());
    const auto starred_param = optional_bool(params, "starred_only");
    if (!starred_param) return tl::unexpected(starred_param.error());
    const std::string query = query_param->value_or("");
    const std::uint32_t limit = limit_param->value_or(kDefaultHistoryPageSize);
    const bool starred_only = starred_param->value_or(false);
    const std::string expression = search_match_expression(query);

    auto found = with_history_db(history, [&](Connection& db) {
        return expression.empty() ? run_fallback(db, limit, starred_only)
                                  : run_search(db, expression, limit, starred_only);
    });
    if (!found) return tl::unexpected(AppError::engine(std::move(found.error())));
    return nlohmann::json{{"entries", history_entries_to_json(*found)}};
}

}  // namespace brimvale::engine::history
