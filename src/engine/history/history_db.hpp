#pragma once
// history.db: the database object that holds the connection, its connection
// settings, and opening it with the schema brought up to date.
//
// The program has one HistoryDb, built in startup::Program and handed by reference to
// everything that reads or writes the history (Services::history_db); it
// holds nothing until start-up has opened and migrated the file.
// Every database user holds its lock for the whole of its work (a transaction
// always begins and ends within one hold) and answers kHistoryDbNotInitialized
// when it holds nothing. The lock is not re-entrant: code that holds it never
// calls another function that takes it.

#include "engine/history/history_clock.hpp"
#include "engine/history/history_schema.hpp"
#include "engine/history/sqlite_connection.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brimvale::engine::history {

inline constexpr std::string_view kHistoryDbNotInitialized = "History DB not initialized";

class HistoryDbLock;

// The history database's connection, once opened (nothing before), and the
// lock its users hold.
class HistoryDb {
public:
    HistoryDb() = default;
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Places `connection` here, closing the one it held before.
    void install(Connection connection);
    // Empties it and hands its connection back (nothing when empty).
    std::optional<Connection> take();

private:
    friend HistoryDbLock lock_history_db(HistoryDb& db);
    friend bool replace_damaged_history_db(HistoryDbLock& held);
    std::mutex lock_;
    std::optional<Connection> connection_;
};

// Holds a HistoryDb's lock for its lifetime.
class HistoryDbLock {
public:
    // The open connection, or nullptr when the database holds nothing.
    Connection* connection() const { return connection_; }
    explicit operator bool() const { return connection_ != nullptr; }

private:
    friend HistoryDbLock lock_history_db(HistoryDb& db);
    friend bool replace_damaged_history_db(HistoryDbLock& held);
    HistoryDbLock(HistoryDb& db, std::unique_lock<std::mutex> lock, Connection* connection)
        : db_(&db), lock_(std::move(lock)), connection_(connection) {}

    HistoryDb* db_;
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
};

// Takes the lock of `db` (blocking until it is free).
HistoryDbLock lock_history_db(HistoryDb& db);

// Why SQLite finds the open database damaged (PRAGMA quick_check), or nothing.
std::optional<std::string> history_db_damage(Connection& connection);

// Under `held`, after a call failed with SQLite's corruption code: when
// history_db_damage confirms it, closes the database, moves it aside
// (move_damaged_history_db), opens a fresh one in its place, points `held` at
// it and announces `bv:history_reset` once. True when a fresh database took
// its place; false when the damage was not confirmed (nothing changes) or the
// move or the new open failed (logged; `held` then points at what could be
// opened, possibly nothing).
bool replace_damaged_history_db(HistoryDbLock& held);

// How many times a damaged database was replaced in this process.
std::uint64_t history_db_resets();

// Runs `work(Connection&)` under the lock of `db`. `work` answers a
// tl::expected<T, std::string>; with no open database the answer is
// kHistoryDbNotInitialized and `work` does not run. A failure with SQLite's
// corruption code goes through replace_damaged_history_db; the failure is
// answered all the same.
template <typename Work>
auto with_history_db(HistoryDb& db, Work&& work) -> decltype(work(std::declval<Connection&>())) {
    auto held = lock_history_db(db);
    if (!held) return tl::unexpected(std::string(kHistoryDbNotInitialized));
    held.connection()->clear_failure();
    auto result = work(*held.connection());
    if (!result && is_corruption_code(held.connection()->last_failure_code())) (void)replace_damaged_history_db(held);
    return result;
}

// Runs the connection settings (WAL, synchronous NORMAL, 5000 ms busy
// time-out, in-memory temporary storage, a 256 MiB memory map, a 64 MiB page
// cache, foreign keys on). Error: "Failed to apply PRAGMAs: <error>".
tl::expected<void, std::string> apply_connection_settings(Connection& connection);

// Brings a freshly opened connection (after apply_connection_settings) to
// kHistorySchemaVersion: reads user_version ("Failed to read user_version:
// <error>"), backs the file up when it holds an older schema (a failed backup
// is logged and does not stop the migrations), then runs the missing
// migrations. A version of 0 gets no backup; a version at or above the
// current one (or a negative one) is used unchanged. Needs no lock: the
// connection is not shared yet. `llm_model_ids` are the local LLM
// catalogue's ids, which migration 9 clears from `model_id` (start-up hands
// them in through HistoryDbInit); with none it clears nothing.
tl::expected<void, std::string> open_history_db(Connection& connection, const LocalClock& clock = system_local_clock(),
                                                std::span<const std::string_view> llm_model_ids = {});

// Renames a damaged `db_path` and its -wal and -shm files to
// "<stem>.corrupt.<unix_seconds><extension>" (plus the same suffixes) beside
// it; nothing is deleted, and a link is moved as a link. Answers the new name of the database, or nothing
// (logged) when the name is taken or a rename fails.
std::optional<std::filesystem::path> move_damaged_history_db(const std::filesystem::path& db_path,
                                                             std::int64_t unix_seconds);

// What start-up needs to open the history.
struct HistoryDbInit {
    // history.db in the data folder (DataPaths::history_db_path()).
    std::filesystem::path db_path;
    // Asked only when db_path does not exist yet: answers why an empty
    // database must not be created now (an older installation's history
    // still to be migrated in, or a WAL file without its database that cannot
    // be moved aside), or nothing when creating one is fine.
    std::function<std::optional<std::string>()> refuse_new_database;
    // The local LLM catalogue's ids (models::local_llm_catalog_ids),
    // for open_history_db's migration 9; they outlive the call.
    std::span<const std::string_view> llm_model_ids;
};

// The history part of the engine's start-up: creates the data folder,
// opens history.db, applies the connection settings and open_history_db
// (once more after "PRAGMA wal_checkpoint(TRUNCATE);" when SQLite reports
// corruption), and on success fills `db`. A database still corrupt
// after that is moved aside (move_damaged_history_db), a new one is created
// and `bv:history_reset` announced; so is a database that opens but fails
// history_db_damage, and a folder, pipe, device or symbolic link in its place
// or in that of its -wal or -shm (what a link names is never opened). On
// other failures `db` is left as it was, the failure is logged at WARN and
// answered; start-up goes on.
// Runs on the blocking pool.
tl::expected<void, std::string> init_history_db(HistoryDb& db, const HistoryDbInit& init,
                                                const LocalClock& clock = system_local_clock());

}  // namespace brimvale::engine::history
