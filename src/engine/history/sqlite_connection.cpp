/*
 * Wraps SQLite's C handles in move-only owners that turn result codes into error texts. A
 * connection opens the file and prepares statements; each statement is bound, stepped and read,
 * then finalised by its destructor. Failures in binding, stepping, preparing and batches also
 * leave their code in a record owned by the connection, which statements reach through a raw
 * pointer. A statement must therefore not be used once its connection is gone. A transaction
 * likewise points at its connection, which must stay in place until commit or rollback.
 */
#include "engine/history/sqlite_connection.hpp"

#include <sqlite3.h>

#include <utility>

namespace brimvale::engine::history {

bool is_corruption_code(int code) {
    // An extended code keeps its primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xFF is
    // 11, SQLITE_CORRUPT.
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool is_busy_code(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      failures_(std::exchange(other.failures_, nullptr)) {}

// Finalises the statement held so far before taking over the other's; without the self-check, a
// self-move would finalise the very statement it keeps.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        failures_ = std::exchange(other.failures_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

std::string Statement::error() const { return db_ ? sqlite3_errmsg(db_) : "no statement"; }

// Every bind overload ends here, so a failed bind is recorded like a failed step. The text joins
// the code's general meaning with the connection's latest message.
tl::expected<void, std::string> Statement::bind_result(int rc) {
    if (rc == SQLITE_OK) return {};
    if (failures_) failures_->code = rc;
    return tl::unexpected(std::string(sqlite3_errstr(rc)) + (db_ ? std::string(": ") + sqlite3_errmsg(db_) : ""));
}

tl::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
    return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

tl::expected<void, std::string> Statement::bind(int index, double value) {
    return bind_result(sqlite3_bind_double(stmt_, index, value));
}

// The length is passed along, so the view needs no terminator. A view whose data pointer is null
// binds NULL rather than an empty text.
tl::expected<void, std::string> Statement::bind(int index, std::string_view value) {
    return bind_result(
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

tl::expected<void, std::string> Statement::bind(int index, const std::optional<std::string>& value) {
    if (!value) return bind_null(index);
    return bind(index, std::string_view(*value));
}

tl::expected<void, std::string> Statement::bind_null(int index) {
    return bind_result(sqlite3_bind_null(stmt_, index));
}

tl::expected<bool, std::string> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Neither a row nor the end: the code is recorded for callers that decide on codes, and the
    // text is read at once, before another call on the connection replaces it.
    if (failures_) failures_->code = rc;
    return tl::unexpected(error());
}

tl::expected<void, std::string> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return {};
    }
}

// Rewinding alone would keep the old values, so the bindings are cleared too and a parameter not
// bound again reads as NULL. The result of sqlite3_reset only repeats the last step's error, which
// step() has already reported.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Ask for the type before reading the column: a reader that converts the value leaves SQLite's
// answer here undefined.
Statement::ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "";
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
    // The text is fetched before its byte count because this call may convert the value to UTF-8,
    // and the count must be that of the converted text. NULL becomes an empty string;
    // column_optional_text keeps the two apart.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

// ---- Connection ------------------------------------------------------------

// Opens `name` with `flags`; on failure the connection SQLite may still have
// made is closed and its message answered.
tl::expected<Connection, std::string> Connection::open_with(const char* name, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Copied before the close, since the message belongs to the handle. The handle is null
        // when SQLite could not allocate it, and then only the code's general text is left.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return tl::unexpected(std::move(message));
    }
    // From here on calls return extended codes, which is why the code tests above mask the low
    // byte.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

tl::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
    // No SQLite-level mutex: every user holds the owner's lock (HistoryDb's).
    return open_with(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

tl::expected<Connection, std::string> Connection::open_read_only(const std::filesystem::path& path, bool immutable) {
    // A URI, so that the path's own '?', '#' and '%' stay part of it.
    std::string uri = "file:";
    // Unsigned, so that bytes above 127 in a UTF-8 path stay positive and both hex digits index
    // within the table.
    for (const unsigned char c : path.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            constexpr char kHex[] = "0123456789ABCDEF";
            // For example '?' is 0x3F: the high half gives '3', the low half 'F', so "%3F" is
            // written.
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    // Added after the escaping, so this '?' is the one that starts the URI's parameters.
    uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return open_with(uri.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// The record moves by pointer, so statements prepared earlier still report to it. The source is
// left closed and without a record, and its last failure code reads as 0.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), failures_(std::move(other.failures_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        failures_ = std::move(other.failures_);
    }
    return *this;
}

Connection::~Connection() {
    // close_v2 defers the close until any statement still alive is finalised.
    if (db_) sqlite3_close_v2(db_);
}

tl::expected<void, std::string> Connection::exec(std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec needs a terminated string, which a view does not promise. Statements of the
    // batch that ran before a failing one keep their effect unless a transaction encloses them.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    if (failures_) failures_->code = sqlite3_extended_errcode(db_);
    std::string error = message ? message : sqlite3_errstr(rc);
    // SQLite allocated the message, so it is freed here after the copy; freeing null does nothing.
    sqlite3_free(message);
    return tl::unexpected(std::move(error));
}

tl::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement of the text, as no tail pointer is asked for; batches go
    // through exec.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (failures_) failures_->code = sqlite3_extended_errcode(db_);
        sqlite3_finalize(stmt);
        return tl::unexpected(error_message());
    }
    return Statement(db_, stmt, failures_.get());
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::filesystem::path Connection::file_path() const {
    const char* name = sqlite3_db_filename(db_, "main");
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : "database not open"; }

// ---- Transaction -----------------------------------------------------------

tl::expected<Transaction, std::string> Transaction::begin(Connection& connection) {
    if (auto begun = connection.exec("BEGIN"); !begun) return tl::unexpected(begun.error());
    return Transaction(connection);
}

// The source loses its connection, so its destructor does not roll back the transaction that now
// belongs here.
Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

// Works once: success, failure and rollback all drop the connection, so a second call gets the
// error below. The error answered is that of COMMIT, taken before the rollback runs.
tl::expected<void, std::string> Transaction::commit() {
    if (!connection_) return tl::unexpected(std::string("no transaction is active"));
    auto committed = connection_->exec("COMMIT");
    if (!committed) {
        // A failed COMMIT (a busy lock, a deferred constraint) can leave the
        // transaction open; end it so the connection is usable again.
        rollback();
        return committed;
    }
    connection_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (!connection_) return;
    // SQLite ends the transaction itself after some errors, such as a full disk. Autocommit is
    // then on again, and a ROLLBACK would fail and overwrite the recorded code of the real
    // failure.
    if (!sqlite3_get_autocommit(connection_->handle())) {
        (void)connection_->exec("ROLLBACK");
    }
    // Makes a repeated rollback, and the one in the destructor, do nothing.
    connection_ = nullptr;
}

}  // namespace brimvale::engine::history
