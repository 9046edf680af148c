#pragma once
// Full-text search of the history. The user's query never reaches the index
// as typed: it is cut into words of letters and digits, each word lower-cased
// and made a prefix term, so no index syntax or operator can get in. A query
// without any word answers the newest entries, as the first page of the list.

#include "errors/app_error.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/sqlite_connection.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::engine::history {

// `search_query_words`: the query split at Unicode White_Space and at every
// character that is neither Alphabetic nor numeric (Nd, Nl, No), the
// separators dropped, each piece lower-cased character by character (full
// mappings, no context rules); empty pieces are skipped.
std::vector<std::string> search_query_words(std::string_view query);

// The index expression of a query: each word followed by "*", joined by
// single spaces; empty when the query has no word.
std::string search_match_expression(std::string_view query);

// The ranked full-text query: best match first by the index's BM25 rank,
// equal ranks newest first, at most ?2 rows for the expression ?1. Without
// the starred filter the index ranks and cuts its matches before any entry
// row is read; the answer is the same as joining first and sorting after.
std::string search_query_sql(bool starred_only);

// `search_history` {query (""), limit (50), starred_only (false)} →
// {entries}. Engine errors: kHistoryDbNotInitialized (also for an empty
// query), "Failed to prepare FTS5 search query: <error>", "Failed to search
// entries: <error>", "Failed to collect search results: <error>"; for a query
// without words "Failed to prepare empty-query fallback: <error>", "Failed to
// query entries: <error>", "Failed to collect entries: <error>". Holds
// the lock of `db` until every row is read. Blocking: runs on the blocking pool.
AppResult<nlohmann::json> search_history(HistoryDb& db, const nlohmann::json& params);

}  // namespace brimvale::engine::history
