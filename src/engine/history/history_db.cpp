#include "engine/history/history_db.hpp"

#include "engine/history/history_backup.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "data/store_reset_notices.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

namespace brimvale::engine::history {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::history::history_db";

// Applied as one batch, in this order, right after opening.
constexpr std::string_view kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"        // fsync at checkpoints, not at every commit
    "PRAGMA busy_timeout = 5000;"         // ms to wait for a lock held by another process
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 268435456;"       // bytes: 256 MiB
    "PRAGMA cache_size = -65536;"         // negative counts KiB: 64 MiB
    "PRAGMA foreign_keys = ON;";

std::atomic<std::uint64_t> g_history_db_resets{0};

// The history holds what was dictated: readable by the user only.
constexpr mode_t kDatabaseFileMode = 0600;

tl::expected<void, std::string> settle_schema(Connection& connection, const LocalClock& clock,
                                              std::span<const std::string_view> llm_model_ids = {}) {
    if (auto applied = apply_connection_settings(connection); !applied) return applied;
    return open_history_db(connection, clock, llm_model_ids);
}

std::int64_t unix_seconds(const LocalClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// Something other than a plain regular file at `path`: a folder, a pipe or a
// device, which SQLite would refuse or wait on, or a symbolic link, which
// SQLite would follow and write its tables or its journal into the file the
// link names (a user's own database).
bool is_foreign_entry(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

// The history's database or one of its journals is not a plain file of its own.
bool holds_foreign_entry(const std::filesystem::path& db_path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (is_foreign_entry(db_path.string() + suffix)) return true;
    }
    return false;
}

// Makes an empty history.db for the user only when there is none, before
// SQLite opens it: SQLite gives the -wal and -shm files the database's
// permission bits, and an empty file is an empty database to it.
void create_private_database_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDatabaseFileMode);
    if (fd >= 0) ::close(fd);
}

// The existing database opened for reading only, for a data folder that
// takes no writes (a read-only mount, a full disk): the user still sees the
// history. Plainly first; then as immutable, for a WAL database whose -shm
// file cannot be made. Only a database already at the current schema is
// used: an older one cannot be brought up to date here.
tl::expected<Connection, std::string> open_history_read_only(const std::filesystem::path& path) {
    std::string why;
    for (const bool immutable : {false, true}) {
        auto connection = Connection::open_read_only(path, immutable);
        if (!connection) {
            why = connection.error();
            continue;
        }
        auto version = connection->prepare("PRAGMA user_version");
        if (!version) {
            why = version.error();
            continue;
        }
        auto row = version->step();
        if (!row || !*row) {
            why = row ? std::string("no schema version") : row.error();
            continue;
        }
        if (version->column_int64(0) < kHistorySchemaVersion) {
            return tl::unexpected(fmt::format("it holds schema version {}, older than {}", version->column_int64(0),
                                              kHistorySchemaVersion));
        }
        if (auto readable = connection->prepare("SELECT id FROM transcriptions LIMIT 1"); !readable) {
            why = readable.error();
            continue;
        }
        (void)connection->exec("PRAGMA busy_timeout = 5000;");
        return std::move(*connection);
    }
    return tl::unexpected(why);
}

void announce_history_reset(const std::filesystem::path& aside) {
    g_history_db_resets.fetch_add(1);
    store_reset_notices::announce_store_reset(store_reset_notices::kHistoryResetEvent,
                                              nlohmann::json{{"backup", aside.string()}});
}

}  // namespace

void HistoryDb::install(Connection connection) {
    std::optional<Connection> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::move(connection_);
        connection_ = std::move(connection);
    }
    // `previous` closes here, outside the lock.
}

std::optional<Connection> HistoryDb::take() {
    std::lock_guard lock(lock_);
    return std::exchange(connection_, std::nullopt);
}

HistoryDbLock lock_history_db(HistoryDb& db) {
    std::unique_lock lock(db.lock_);
    Connection* connection = db.connection_ ? &*db.connection_ : nullptr;
    return HistoryDbLock(db, std::move(lock), connection);
}

tl::expected<void, std::string> apply_connection_settings(Connection& connection) {
    if (auto applied = connection.exec(kConnectionSettings); !applied) {
        return tl::unexpected(fmt::format("Failed to apply PRAGMAs: {}", applied.error()));
    }
    return {};
}

tl::expected<void, std::string> open_history_db(Connection& connection, const LocalClock& clock,
                                                std::span<const std::string_view> llm_model_ids) {
    int version = 0;
    {
        auto query = connection.prepare("PRAGMA user_version");
        if (!query) return tl::unexpected(fmt::format("Failed to read user_version: {}", query.error()));
        auto row = query->step();
        if (!row) return tl::unexpected(fmt::format("Failed to read user_version: {}", row.error()));
        if (!*row) return tl::unexpected(std::string("Failed to read user_version: no row"));
        version = static_cast<int>(query->column_int64(0));
    }

    if (version >= 1 && version < kHistorySchemaVersion) {
        auto backup = backup_history_db(connection, connection.file_path(), version, clock);
        if (!backup) {
            log::warn(kLogTarget, "History DB: pre-migration backup failed (continuing anyway): {}", backup.error());
        }
    }
    if (version < 0 || version >= kHistorySchemaVersion) return {};
    return run_history_migrations(connection, version, kHistorySchemaVersion, llm_model_ids);
}

std::optional<std::string> history_db_damage(Connection& connection) {
    // quick_check reads every page and checks the b-trees, without the
    // slower index-against-table comparison of integrity_check.
    auto check = connection.prepare("PRAGMA quick_check(1)");
    if (!check) return fmt::format("integrity check failed: {}", check.error());
    auto row = check->step();
    if (!row) return fmt::format("integrity check failed: {}", row.error());
    if (!*row) return std::string("integrity check gave no answer");
    const std::string answer = check->column_text(0);
    if (answer == "ok") return std::nullopt;
    return fmt::format("integrity check: {}", answer);
}

std::uint64_t history_db_resets() { return g_history_db_resets.load(); }

bool replace_damaged_history_db(HistoryDbLock& held) {
    HistoryDb& slot = *held.db_;  // its lock is the one `held` holds
    if (!slot.connection_) return false;
    const auto damage = history_db_damage(*slot.connection_);
    if (!damage) return false;
    const std::filesystem::path db_path = slot.connection_->file_path();
    // Closed before its files move: SQLite names the journal by the path.
    slot.connection_.reset();
    held.connection_ = nullptr;
    const auto& clock = system_local_clock();
    const auto aside = move_damaged_history_db(db_path, unix_seconds(clock));
    create_private_database_file(db_path);
    auto reopened = Connection::open(db_path);
    if (reopened) {
        if (auto settled = settle_schema(*reopened, clock); !settled) {
            log::warn(kLogTarget, "history.db could not be opened again after damage: {}", settled.error());
            reopened = tl::unexpected(settled.error());
        }
    } else {
        log::warn(kLogTarget, "history.db could not be opened again after damage: {}", reopened.error());
    }
    if (reopened) {
        slot.connection_ = std::move(*reopened);
        held.connection_ = &*slot.connection_;
    }
    if (!aside) return false;
    log::warn(kLogTarget, "history.db is damaged ({}); kept as {} — starting a new history", *damage, aside->string());
    if (!slot.connection_) return false;
    announce_history_reset(*aside);
    return true;
}

std::optional<std::filesystem::path> move_damaged_history_db(const std::filesystem::path& db_path,
                                                             std::int64_t unix_seconds) {
    namespace fs = std::filesystem;
    const fs::path aside = db_path.parent_path() /
                           fmt::format("{}.corrupt.{}{}", db_path.stem().string(), unix_seconds, db_path.extension().string());
    std::error_code ec;
    if (fs::exists(aside, ec) || ec) {
        log::error(kLogTarget, "history.db is damaged and {} is taken; leaving it in place", aside.string());
        return std::nullopt;
    }
    // The database last: with it gone first, a crash in between would leave
    // a journal that SQLite would try to apply to the new, empty database.
    for (const char* suffix : {"-wal", "-shm", ""}) {
        const fs::path from = db_path.string() + suffix;
        // The entry itself: a link is moved as a link, a dangling one too.
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        fs::rename(from, aside.string() + suffix, ec);
        if (ec) {
            log::error(kLogTarget, "history.db is damaged and {} could not be moved aside: {}", from.string(),
                       ec.message());
            return std::nullopt;
        }
    }
    return aside;
}

tl::expected<void, std::string> init_history_db(HistoryDb& db, const HistoryDbInit& init, const LocalClock& clock) {
    bool corrupt = false;
    auto attempt = [&]() -> tl::expected<Connection, std::string> {
        corrupt = false;
        const auto folder = init.db_path.parent_path();
        std::error_code ec;
        if (!folder.empty()) {
            if (auto made = platform::file_system().create_directories(folder); !made) {
                return tl::unexpected(fmt::format("Failed to create data directory: {}", made.error().message()));
            }
        }
        if (!std::filesystem::exists(init.db_path, ec) && init.refuse_new_database) {
            if (auto refusal = init.refuse_new_database()) return tl::unexpected(std::move(*refusal));
        }

        log::info(kLogTarget, "Opening history database at {}", init.db_path.string());
        create_private_database_file(init.db_path);
        auto connection = Connection::open(init.db_path);
        if (!connection) return tl::unexpected(fmt::format("Failed to open history database: {}", connection.error()));

        auto settled = settle_schema(*connection, clock, init.llm_model_ids);
        if (settled) {
            // A damaged page deep in a table does not stop the open; it
            // would fail every later write.
            if (auto damage = history_db_damage(*connection)) {
                corrupt = true;
                return tl::unexpected(fmt::format("history.db failed its check: {}", *damage));
            }
        }
        if (!settled && is_corruption_code(connection->last_failure_code())) {
            log::warn(kLogTarget, "history.db init hit transient corruption ({}); checkpointing WAL and retrying",
                      settled.error());
            connection->clear_failure();
            (void)connection->exec("PRAGMA wal_checkpoint(TRUNCATE);");
            connection->clear_failure();
            settled = settle_schema(*connection, clock, init.llm_model_ids);
            if (!settled) {
                corrupt = is_corruption_code(connection->last_failure_code());
                return tl::unexpected(fmt::format("history.db init failed after checkpoint retry: {}", settled.error()));
            }
        }
        if (!settled) return tl::unexpected(settled.error());
        return std::move(*connection);
    };

    // A folder, pipe, device or link in the place of the database or its
    // journals is kept aside like a damaged database; what a link names is
    // never opened.
    tl::expected<Connection, std::string> opened =
        tl::unexpected(std::string("history.db or its journal is not a regular file of its own"));
    if (!holds_foreign_entry(init.db_path)) opened = attempt();
    if (!opened && (corrupt || holds_foreign_entry(init.db_path))) {
        // Still damaged after the checkpoint: keep the file and its journal
        // under a timestamped name and start an empty history.
        if (auto aside = move_damaged_history_db(init.db_path, unix_seconds(clock))) {
            log::warn(kLogTarget, "history.db is damaged ({}); kept as {} — starting a new history", opened.error(),
                      aside->string());
            opened = attempt();
            if (opened) announce_history_reset(*aside);
        }
    }
    if (!opened && !corrupt) {
        // A database that is there but cannot be opened for writing (a
        // read-only or full data folder) is still shown.
        std::error_code ec;
        if (!holds_foreign_entry(init.db_path) && std::filesystem::is_regular_file(init.db_path, ec)) {
            auto read_only = open_history_read_only(init.db_path);
            if (read_only) {
                log::warn(kLogTarget,
                          "History database opened read-only ({}): the history can be read, but nothing is saved to "
                          "it this run",
                          opened.error());
                db.install(std::move(*read_only));
                return {};
            }
            log::warn(kLogTarget, "History database could not be opened read-only either: {}", read_only.error());
        }
    }
    if (!opened) {
        log::warn(kLogTarget, "History database init failed: {}", opened.error());
        return tl::unexpected(opened.error());
    }
    db.install(std::move(*opened));
    log::info(kLogTarget, "History database initialized");
    return {};
}

}  // namespace brimvale::engine::history
