#pragma once
// The schema of history.db and its ordered migrations. The schema version is
// SQLite's user_version: 0 in a new file, kHistorySchemaVersion when every
// migration has run. Each migration commits its statements and its new
// user_version together, so an interrupted run resumes at the first
// migration that did not commit.

#include "engine/history/sqlite_connection.hpp"

#include <tl/expected.hpp>

#include <span>
#include <string>
#include <string_view>

namespace brimvale::engine::history {

inline constexpr int kHistorySchemaVersion = 9;

// Applies the migrations numbered from_version + 1 to to_version, in order,
// each in its own transaction, logging each at INFO. Stops at the first
// failure and answers its text ("Migration v6 failed: <error>", ...); the
// migrations committed before it stay. REQUIRES: 0 <= from_version and
// to_version <= kHistorySchemaVersion. Migration 9 blanks `model_id` where one
// of `llm_model_ids` (the local LLM catalogue's ids) leaked into it.
tl::expected<void, std::string> run_history_migrations(Connection& connection, int from_version, int to_version,
                                                       std::span<const std::string_view> llm_model_ids);

}  // namespace brimvale::engine::history
