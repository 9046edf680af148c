#pragma once
// The history database the tests of one test program share, where the
// program has the one run() builds: empty until a test opens or installs a
// connection, and never destroyed, so that a task still running at exit
// never meets a destroyed mutex. Its lock, the work under it and the
// connection's placing and removal have the forms the tests use.

#include "engine/history/history_db.hpp"

#include <optional>
#include <utility>

namespace brimvale::engine::history {

inline HistoryDb& history_db() {
    static auto* db = new HistoryDb;
    return *db;
}

inline HistoryDbLock lock_history_db() { return lock_history_db(history_db()); }

template <typename Work>
auto with_history_db(Work&& work) -> decltype(work(std::declval<Connection&>())) {
    return with_history_db(history_db(), std::forward<Work>(work));
}

inline void install_history_db(Connection connection) { history_db().install(std::move(connection)); }

inline std::optional<Connection> take_history_db() { return history_db().take(); }

}  // namespace brimvale::engine::history
