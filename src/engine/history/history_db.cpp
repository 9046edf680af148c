#include "engine/history/history_db.hpp"

#include "engine/history/history_backup.hpp"
#include "log.hpp"
#include "store_reset_notices.hpp"

#include <fmt/format.h>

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

struct HistoryDbSlot {
    std::mutex lock;
    std::optional<Connection> connection;
};

// Created on first use and never destroyed, so that a late user at process
// exit never meets a destroyed mutex.
HistoryDbSlot& HISTORY_DB() {
    static auto* slot = new HistoryDbSlot;
    return *slot;
}

tl::expected<void, std::string> settle_schema(Connection& connection, const LocalClock& clock) {
    if (auto applied = apply_connection_settings(connection); !applied) return applied;
    return open_history_db(connection, clock);
}

}  // namespace

HistoryDbLock lock_history_db() {
    auto& slot = HISTORY_DB();
    std::unique_lock lock(slot.lock);
    Connection* connection = slot.connection ? &*slot.connection : nullptr;
    return HistoryDbLock(std::move(lock), connection);
}

void install_history_db(Connection connection) {
    std::optional<Connection> previous;
    {
        auto& slot = HISTORY_DB();
        std::lock_guard lock(slot.lock);
        previous = std::move(slot.connection);
        slot.connection = std::move(connection);
    }
    // `previous` closes here, outside the lock.
}

std::optional<Connection> take_history_db() {
    auto& slot = HISTORY_DB();
    std::lock_guard lock(slot.lock);
    return std::exchange(slot.connection, std::nullopt);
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
        if (!fs::exists(from, ec)) continue;
        fs::rename(from, aside.string() + suffix, ec);
        if (ec) {
            log::error(kLogTarget, "history.db is damaged and {} could not be moved aside: {}", from.string(),
                       ec.message());
            return std::nullopt;
        }
    }
    return aside;
}

tl::expected<void, std::string> init_history_db(const HistoryDbInit& init, const LocalClock& clock) {
    bool corrupt = false;
    auto attempt = [&]() -> tl::expected<Connection, std::string> {
        corrupt = false;
        const auto folder = init.db_path.parent_path();
        std::error_code ec;
        if (!folder.empty()) {
            std::filesystem::create_directories(folder, ec);
            if (ec) return tl::unexpected(fmt::format("Failed to create data directory: {}", ec.message()));
        }
        if (!std::filesystem::exists(init.db_path, ec) && init.refuse_new_database) {
            if (auto refusal = init.refuse_new_database()) return tl::unexpected(std::move(*refusal));
        }

        log::info(kLogTarget, "Opening history database at {}", init.db_path.string());
        auto connection = Connection::open(init.db_path);
        if (!connection) return tl::unexpected(fmt::format("Failed to open history database: {}", connection.error()));

        auto settled = settle_schema(*connection, clock);
        if (!settled && is_corruption_code(connection->last_failure_code())) {
            log::warn(kLogTarget, "history.db init hit transient corruption ({}); checkpointing WAL and retrying",
                      settled.error());
            connection->clear_failure();
            (void)connection->exec("PRAGMA wal_checkpoint(TRUNCATE);");
            connection->clear_failure();
            settled = settle_schema(*connection, clock);
            if (!settled) {
                corrupt = is_corruption_code(connection->last_failure_code());
                return tl::unexpected(fmt::format("history.db init failed after checkpoint retry: {}", settled.error()));
            }
        }
        if (!settled) return tl::unexpected(settled.error());
        return std::move(*connection);
    };

    auto opened = attempt();
    if (!opened && corrupt) {
        // Still damaged after the checkpoint: keep the file and its journal
        // under a timestamped name and start an empty history.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
        if (auto aside = move_damaged_history_db(init.db_path, seconds)) {
            log::warn(kLogTarget, "history.db is damaged ({}); kept as {} — starting a new history", opened.error(),
                      aside->string());
            opened = attempt();
            if (opened) {
                store_reset_notices::announce_store_reset(store_reset_notices::kHistoryResetEvent,
                                                          nlohmann::json{{"backup", aside->string()}});
            }
        }
    }
    if (!opened) {
        log::warn(kLogTarget, "History database init failed: {}", opened.error());
        return tl::unexpected(opened.error());
    }
    install_history_db(std::move(*opened));
    log::info(kLogTarget, "History database initialized");
    return {};
}

}  // namespace brimvale::engine::history
