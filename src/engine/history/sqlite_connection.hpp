#pragma once
// A thin owner of one SQLite connection and its prepared statements. Errors
// come back as SQLite's own message text; callers put their fixed prefix in
// front of it. The result code of the latest failure is kept on the
// connection, so callers decide on codes (corruption), never on message words. Nothing here locks: the owner of the connection serialises
// its use (see history_db.hpp).

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace brimvale::engine::history {

// The extended result code of the latest failed call on a connection or one
// of its statements; 0 when none failed since it was last cleared.
struct FailureRecord {
    int code = 0;
};

// True for SQLite's codes of a damaged database file: SQLITE_CORRUPT and
// SQLITE_NOTADB, with any extended code.
bool is_corruption_code(int code);

// True for SQLite's codes of a lock another connection holds past the busy
// time-out: SQLITE_BUSY and SQLITE_LOCKED, with any extended code.
bool is_busy_code(int code);

// One prepared statement. Move-only; finalised on destruction.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt, FailureRecord* failures = nullptr)
        : db_(db), stmt_(stmt), failures_(failures) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in the SQL text (?1, ?2, ...). Text is
    // copied by SQLite, so the argument need not outlive the call.
    tl::expected<void, std::string> bind(int index, std::int64_t value);
    tl::expected<void, std::string> bind(int index, double value);
    tl::expected<void, std::string> bind(int index, std::string_view value);
    tl::expected<void, std::string> bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    tl::expected<void, std::string> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    // NULL when absent.
    tl::expected<void, std::string> bind(int index, const std::optional<std::string>& value);
    tl::expected<void, std::string> bind_null(int index);

    // Binds the arguments to ?1, ?2, ... in order; stops at the first failure.
    template <typename... Args>
    tl::expected<void, std::string> bind_all(const Args&... args) {
        tl::expected<void, std::string> result;
        int index = 0;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Advances to the next row: true when a row is available, false when the
    // statement has finished, or SQLite's error text.
    tl::expected<bool, std::string> step();
    // Runs a statement that returns no rows (or ignores them) to completion.
    tl::expected<void, std::string> run();
    // Rewinds for another run with new bindings.
    void reset();

    // SQLite's storage class of a column of the current row.
    enum class ColumnType { Integer, Real, Text, Blob, Null };
    ColumnType column_type(int column) const;
    // The column's name in the result, as the query gives it.
    std::string column_name(int column) const;

    // Column readers for the current row; columns are 0-based.
    bool is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;

private:
    std::string error() const;
    tl::expected<void, std::string> bind_result(int rc);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    FailureRecord* failures_ = nullptr;
};

// One open connection. Move-only; closed on destruction.
class Connection {
public:
    // Opens (and creates when missing) the database file, read-write.
    static tl::expected<Connection, std::string> open(const std::filesystem::path& path);
    // Opens the existing database file for reading only. `immutable` also
    // tells SQLite that nothing changes the file while it is open, so that
    // it needs no -shm file beside a WAL database (a read-only medium,
    // where none can be made); a -wal file is then not read.
    static tl::expected<Connection, std::string> open_read_only(const std::filesystem::path& path, bool immutable);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool is_open() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Runs a batch of statements separated by semicolons.
    tl::expected<void, std::string> exec(std::string_view sql);
    tl::expected<Statement, std::string> prepare(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // The file behind the main database ("" for an in-memory one).
    std::filesystem::path file_path() const;
    std::string error_message() const;

    // The extended result code of the latest failure on this connection or
    // its statements since the last clear_failure() (0: none).
    int last_failure_code() const { return failures_ ? failures_->code : 0; }
    void clear_failure() {
        if (failures_) failures_->code = 0;
    }

private:
    explicit Connection(sqlite3* db) : db_(db), failures_(std::make_unique<FailureRecord>()) {}
    static tl::expected<Connection, std::string> open_with(const char* name, int flags);
    sqlite3* db_ = nullptr;
    // Behind a pointer so that statements keep a stable address across moves.
    std::unique_ptr<FailureRecord> failures_;
};

// BEGIN ... COMMIT on one connection, rolled back when dropped uncommitted.
class Transaction {
public:
    // Begins a deferred transaction, or answers SQLite's error text.
    static tl::expected<Transaction, std::string> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Commits. On failure the transaction has been rolled back.
    tl::expected<void, std::string> commit();
    void rollback();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_ = nullptr;
};

// Runs `sql` with `args` bound and answers `read` of its first row, or
// `fallback` when the query fails or finds no row.
template <typename T, typename Read, typename... Args>
T query_value_or(Connection& db, T fallback, Read read, std::string_view sql, const Args&... args) {
    auto query = db.prepare(sql);
    if (!query || !query->bind_all(args...)) return fallback;
    auto row = query->step();
    if (!row || !*row) return fallback;
    return read(*query);
}

// Steps `query` to its end and hands each row to `read`, which answers
// tl::expected<void, std::string>. A failure of the first step is
// "<start_error>: <error>"; a later step failure, or a row `read` refuses, is
// "<row_error>: <error>".
template <typename Read>
tl::expected<void, std::string> for_each_row(Statement& query, std::string_view start_error,
                                             std::string_view row_error, Read read) {
    for (bool first = true;; first = false) {
        auto row = query.step();
        if (!row) return tl::unexpected(std::string(first ? start_error : row_error) + ": " + row.error());
        if (!*row) return {};
        if (auto taken = read(query); !taken) return tl::unexpected(std::string(row_error) + ": " + taken.error());
    }
}

// Prepares and runs one statement with `args` bound.
template <typename... Args>
tl::expected<void, std::string> run_statement(Connection& db, std::string_view sql, const Args&... args) {
    auto statement = db.prepare(sql);
    if (!statement) return tl::unexpected(statement.error());
    if (auto bound = statement->bind_all(args...); !bound) return bound;
    return statement->run();
}

}  // namespace brimvale::engine::history
